"""The status rule of docs/statuses.md (section "Statuses rebuilt after each login") applied to a
PBX's channel listing: what every device's status and calls must be at a quiet moment, whatever
events led there. The tests compare what the service published with this."""

from harness.bodies import status

UNKNOWN = "<unknown>"
# Applications whose channel dials out (its call is its device's), and those of a dialled channel.
DIALING = ("Dial", "Queue")
STRENGTH = {"IDLE": 0, "RINGING": 1, "DIALING": 2, "TALKING": 2}


def _known(value):
    return "" if value in (None, UNKNOWN) else value


def _created(uniqueid):
    """"1797302732.12" as (1797302732, 12): the order the PBX created its channels in."""
    seconds, _, sequence = uniqueid.partition(".")
    try:
        return (0, int(seconds), int(sequence), uniqueid)
    except ValueError:
        return (1, 0, 0, uniqueid)


def _device(channel):
    """"PJSIP/101-0000002a" -> "101"; None for other technologies (Local/... joins two sides)."""
    if not channel.startswith("PJSIP/") or "-" not in channel:
        return None
    return channel[len("PJSIP/"):].rpartition("-")[0]


def _dialled(application):
    return application.startswith("AppDial") or application == "AppQueue"


def statuses(listing, numbers):
    """{number: device-status body} for every number of `numbers`, from `listing` (the
    CoreShowChannel events of one CoreShowChannels answer, as dicts)."""
    return _derive(listing, numbers)[0]


def either(listing, numbers):
    """{number: the statuses it may show} for each device with lines both dialling and talking:
    it shows the one that changed last, which a channel listing cannot tell."""
    return _derive(listing, numbers)[1]


def _derive(listing, numbers):
    listed = sorted(listing, key=lambda c: _created(c["Uniqueid"]))
    own = {n: [] for n in numbers}
    for entry in listed:
        device = _device(entry["Channel"])
        if device not in own:
            continue
        application = entry.get("Application", "")
        calling = application in DIALING
        called = _dialled(application)
        bridged = bool(entry.get("BridgeId"))
        state = int(entry.get("ChannelState") or 0)
        # A channel in no call yet (still in the dialplan before its dial, in a menu): no status.
        if not (bridged or calling or called or state == 5):
            continue
        dialing = calling and not bridged
        connected = _known(entry.get("ConnectedLineNum"))
        dialled_num = ""
        if calling:
            # Until someone answers, the first phone its dial rings names the other side.
            for other in listed:
                if (other is not entry and _dialled(other.get("Application", ""))
                        and not other.get("BridgeId") and other["Linkedid"] == entry["Linkedid"]):
                    # The phone it rings, or what the PBX calls another kind of channel.
                    dialled_num = _device(other["Channel"]) or _known(other.get("CallerIDNum"))
                    break
        first, second = (dialled_num, connected) if dialing else (connected, dialled_num)
        peer = first or second
        if bridged:
            own_status = "TALKING"
        elif state == 5:
            own_status = "RINGING"
        elif dialing:
            own_status = "DIALING"
        elif called and state == 6:
            own_status = "RINGING"  # answered, joined to its caller a moment later
        else:
            own_status = "IDLE"
        initiates = calling or (not called and entry["Uniqueid"] == entry["Linkedid"])
        if initiates:
            call = {"id": entry["Uniqueid"], "initiator": device, "participants": [peer, device]}
        else:
            call = {"id": entry["Uniqueid"], "initiator": peer, "participants": [device, peer]}
        own[device].append((own_status, call))
    result = {}
    open_to = {}
    for number, channels in own.items():
        active = {s for s, _ in channels if STRENGTH[s] == 2}
        if len(active) > 1:
            open_to[number] = active
        best = "IDLE"
        for own_status, _ in channels:
            # Dialling out and talking outrank a call ringing in; between those the latest
            # created channel's wins.
            if STRENGTH[own_status] > STRENGTH[best] or (
                    STRENGTH[own_status] == 2 and STRENGTH[best] == 2):
                best = own_status
        result[number] = status(number, best, [call for _, call in channels])
    return result, open_to


def peer(call, number):
    """The other party of `call` as `number` sees it ("" when the PBX does not know it)."""
    first, second = call["participants"]
    return first if second == number else second
