"""What every simulated peer's server object does alike: it serves its HTTP server on a thread of
its own, started and stopped explicitly or as a context manager. The server's `state` has a
`stopping` event that scripted delays wait on, so a stop never hangs on a slow answer."""

import threading


class ServedFake:
    """Base of the fakes' public classes; a subclass sets self._server in its constructor."""

    _server = None
    _thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.state.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        if self._thread:
            self._thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
