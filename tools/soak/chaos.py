"""The faults of a soak, drawn from its seed before it starts: when each happens, to which unit
and for how long. The same seed gives the same plan; what the plan meets (which connections are
live at that moment) is up to the event loop."""
import random
from dataclasses import dataclass, field

# Mean seconds between two faults of a kind (exponential gaps), and each one's spread.
MEAN_GAPS = {
    "restart": 50.0,      # the service goes down (every connection cut) and comes back
    "drop": 4.0,          # one unit's link goes silent, neither read nor written, not closed
    "stall": 6.0,         # one unit's link is not read for a while (the service keeps writing)
    "outage": 40.0,       # the mServer stops listening: connections refused
}
RESTART_DOWN = (0.3, 2.0)   # seconds the service is away
STALL_SECONDS = (2.0, 6.0)
OUTAGE_SECONDS = (1.0, 4.0)
# The backlog a stalled service sends at once: enough pongs to fill the small receive buffer
# and the agent's send buffer (64 KiB each, netns.py), so that the agent's writes time out.
STALL_PINGS = 8000


@dataclass(order=True)
class Fault:
    at: float                       # seconds after the load started
    kind: str = field(compare=False)
    unit: int = field(default=0, compare=False)       # index of the unit aimed at
    seconds: float = field(default=0.0, compare=False)

    def describe(self):
        return {"at": round(self.at, 2), "kind": self.kind, "unit": self.unit,
                "seconds": round(self.seconds, 2)}


def plan(seed, duration, units, kinds=tuple(MEAN_GAPS)):
    """Faults over [start, duration - quiet): every kind in `kinds` at least once, more at
    their mean rates. The last is a stall, with no restart after it: a unit that a stall
    leaves deaf is not rescued by a fresh connection before the end. Sorted by time."""
    rng = random.Random(f"chaos:{seed}")
    start, quiet = min(5.0, duration / 10), min(5.0, duration / 10)
    end = duration - quiet
    last_stall = max(start, end - STALL_SECONDS[1] - 2.0)
    faults = []
    for kind in kinds:
        until = last_stall if kind in ("restart", "stall") else end
        first = True
        at = start + rng.uniform(0, min(MEAN_GAPS[kind], until - start))
        while at < until or first:
            faults.append(_fault(rng, kind, min(at, until), units))
            first = False
            at += rng.expovariate(1.0 / MEAN_GAPS[kind])
    if "stall" in kinds:
        faults.append(_fault(rng, "stall", last_stall, units))
    return sorted(faults)


def _fault(rng, kind, at, units):
    unit = rng.randrange(units)
    if kind == "restart":
        return Fault(at, kind, seconds=rng.uniform(*RESTART_DOWN))
    if kind == "stall":
        return Fault(at, kind, unit, rng.uniform(*STALL_SECONDS))
    if kind == "outage":
        return Fault(at, kind, seconds=rng.uniform(*OUTAGE_SECONDS))
    return Fault(at, kind, unit)
