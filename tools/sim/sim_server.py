"""What every simulated peer's server object does alike: it serves its HTTP server on a thread of
its own, started and stopped explicitly or as a context manager. The server's `state` has a
`stopping` event that scripted delays wait on, so a stop never hangs on a slow answer."""

import threading
import time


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

    def clear(self):
        """Forgets what was recorded; the subclass's state says what else stays."""
        with self._server.state.lock:
            self._server.state.clear()

    def wait_for(self, predicate, timeout=10.0):
        """Polls predicate(self) until it holds or the time-out passes; returns its last value."""
        deadline = time.monotonic() + timeout
        while True:
            v = predicate(self)
            if v or time.monotonic() >= deadline:
                return v
            time.sleep(0.05)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
