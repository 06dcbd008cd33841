"""The phone books the suites configure the service with (the `devices` of its configuration)."""


def device(number, fullname, location_id="1", location_type="BOOTH"):
    """One SIP phone of the book."""
    return {"phone_number": number, "fullname": fullname, "location_id": location_id,
            "location_type": location_type, "type": "SIP"}


def booths(numbers):
    """A book of booths at location 1, one per number, each named "Phone NUMBER"."""
    return [device(n, f"Phone {n}") for n in numbers]


# The people of the tests that read names: two booths and an office, and a number that the PBX
# does not know, which the service drops from its book at the start.
ALICE = device("101", "Alice", "1")
BOB = device("102", "Bob", "2")
CAROL = device("103", "Carol", "3", "OFFICE")
NOBODY = device("999", "Nobody", "9")
