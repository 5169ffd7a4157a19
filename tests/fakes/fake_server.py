"""The suites' name for tools/sim/sim_server.py, the simulators' shared server base: importing
this module gives that very module."""

import os
import sys

_SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "sim")
if _SIM not in sys.path:
    sys.path.insert(0, _SIM)

import sim_server  # noqa: E402

sys.modules[__name__] = sim_server
