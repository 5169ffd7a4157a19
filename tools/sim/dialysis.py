"""Plausible readings of one dialysis machine, for the box simulator.

A machine runs treatment sessions of `duration_min` minutes separated by `pause_min` minutes of
standby, on a clock of its own that can run `speed` times faster than real time (a four-hour
session in a few minutes of a demo). Each session draws its own patient: treatment mode, blood
flow, ultrafiltration goal, blood pressure. Readings follow the session's course: blood flow
ramps up over the first minutes, the ultrafiltration volume and Kt/V rise steadily to their
goals, the relative blood volume falls, pressures drift with the flow; every value carries a
little measurement noise.

Record data uses the keys the gateway's adapters read: a treatment reading (`treat`) has
elapsed and remaining minutes, venous and arterial pressure, TMP, blood flow, processed blood
volume (litres), UF goal, volume and rate (ml, ml/h), Kt/V, substitution volume and rate (HDF),
dialysate flow, temperature and conductivity, heparin rate, blood temperature, relative blood
volume, the treatment mode and the machine state ("run" or "standby"); a blood-pressure reading
(`bp`) has systolic and diastolic pressure, pulse and mean arterial pressure.
"""

import random

MODES = (("HD", 6), ("HDF", 3), ("HFHD", 1))  # treatment mode and how often a ward runs it


class Patient:
    """What one session draws: the prescription and the patient's baseline."""

    def __init__(self, rng):
        self.mode = rng.choices([m for m, _ in MODES], [w for _, w in MODES])[0]
        self.qb = rng.choice((220, 240, 250, 260, 280, 300))       # ml/min
        self.qd = 800 if self.mode == "HFHD" else 500               # ml/min
        self.uf_goal = rng.randrange(1500, 4001, 100)               # ml
        self.qsub = rng.choice((70, 80, 90)) if self.mode == "HDF" else 0  # ml/min
        self.ktv_goal = rng.uniform(1.25, 1.6)
        self.sys = rng.randrange(125, 171)                          # mmHg before the session
        self.dia = rng.randrange(65, 96)
        self.pulse = rng.randrange(64, 90)
        self.rbv_drop = rng.uniform(6.0, 14.0)                      # % over the session


class Machine:
    """One dialysis machine's course over time. `t0` is the real time (seconds) at which the
    machine's own clock stood `started_min` simulated minutes into its first session."""

    def __init__(self, seed, t0, started_min=0.0, duration_min=240, pause_min=30, speed=1.0):
        self.seed = seed
        self.t0 = t0
        self.started_min = started_min
        self.duration = duration_min
        self.pause = pause_min
        self.speed = speed
        self._noise = random.Random(seed)
        self._patients = {}

    def _minutes(self, now):
        return self.started_min + (now - self.t0) * self.speed / 60.0

    def phase(self, now):
        """(session number, minutes into it, treating?) at real time now."""
        m = max(0.0, self._minutes(now))
        cycle = self.duration + self.pause
        k = int(m // cycle)
        into = m - k * cycle
        return k, into, into < self.duration

    def patient(self, k):
        if k not in self._patients:
            self._patients = {k: Patient(random.Random("%s/%d" % (self.seed, k)))}
        return self._patients[k]

    def state(self, now):
        return "run" if self.phase(now)[2] else "standby"

    def _n(self, spread):
        return self._noise.uniform(-spread, spread)

    def treat(self, now):
        """The data of a treatment reading at real time now."""
        k, into, treating = self.phase(now)
        p = self.patient(k)
        if not treating:
            return {"state": "standby", "mode": p.mode, "qb": 0, "qd": p.qd,
                    "temp_d": round(36.5 + self._n(0.1), 1), "cond": round(14.0 + self._n(0.05), 2)}
        frac = into / self.duration
        qb = round(p.qb * min(1.0, into / 5.0) + self._n(3)) if into < 5 else round(p.qb + self._n(3))
        qb = max(qb, 0)
        data = {
            "state": "run",
            "mode": p.mode,
            "elapsed": int(into),
            "remain": int(self.duration - into),
            "qb": qb,
            "vp": round(40 + 0.45 * qb + 15 * frac + self._n(4)),
            "ap": round(-(30 + 0.5 * qb) - 10 * frac + self._n(4)),
            "tmp": round(60 + 45 * frac + 0.1 * qb + self._n(5)),
            "bv": round(p.qb * into / 1000.0, 1),
            "uf_goal": p.uf_goal,
            "uf": round(p.uf_goal * frac),
            "ufr": round(p.uf_goal * 60.0 / self.duration),
            "ktv": round(p.ktv_goal * frac, 2),
            "qd": p.qd,
            "temp_d": round(36.5 + self._n(0.1), 1),
            "cond": round(14.0 + self._n(0.05), 2),
            "hepr": 0.0 if self.duration - into < 60 else 1.0,
            "temp_b": round(36.4 + 0.3 * frac + self._n(0.1), 1),
            "rbv": round(100.0 - p.rbv_drop * frac + self._n(0.3), 1),
        }
        if p.qsub:
            data["qsub"] = p.qsub
            data["sub_vol"] = round(p.qsub * into / 1000.0, 1)
        return data

    def bp(self, now):
        """The data of a blood-pressure reading at real time now: the pressure falls a little
        as fluid is removed."""
        k, into, treating = self.phase(now)
        p = self.patient(k)
        frac = into / self.duration if treating else 1.0
        sys_ = round(p.sys - 18 * frac + self._n(5))
        dia = round(p.dia - 8 * frac + self._n(3))
        return {"sys": sys_, "dia": dia, "pulse": round(p.pulse + 6 * frac + self._n(3)),
                "map": round(dia + (sys_ - dia) / 3.0)}
