#!/usr/bin/env python3
"""The suites' name for tools/sim/platform_sim.py, where the simulator lives as a tool: importing
this module gives that very module (same classes, same state), and running it runs the tool."""

import os
import sys

_SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "sim")
if _SIM not in sys.path:
    sys.path.insert(0, _SIM)

import platform_sim  # noqa: E402

if __name__ == "__main__":
    sys.exit(platform_sim.main())
sys.modules[__name__] = platform_sim
