"""The configuration file the end-to-end test and benchmark give the service."""

import json

# Seconds a request queue left behind by a failed run lives on before the broker drops it.
QUEUE_EXPIRES_MS = 60000
# The routing-key prefix of a site configured with the default `instance`.
PREFIX = "c.1.n.2.p.3.pbx.4"


def service_config(url, queue, pbx_port, secret, devices, resync=None, instance=4,
                   in_flight=None, resync_interval=None, availability=False,
                   broker_password_file=None, ami_password_file=None):
    """config.yml for a service on `url` and a PBX on 127.0.0.1:`pbx_port`. Each device is a dict
    with the JSON keys of a device (phone_number, fullname, ...); only the keys it has are written,
    every value as a quoted text. `resync` and `resync_interval`, when given, are written as
    asterisk.resync and asterisk.resync-interval; `instance` is the location's last number
    (routing keys start c.1.n.2.p.3.pbx.<instance>); `in_flight`, when given, is written as
    rabbitmq-broker.publish-target.in-flight. Without `availability` the service publishes no
    EV_PBX_DEVICE_AVAILABILITY (asterisk.availability: false): the suites that compare exact
    message sequences on the site's keys were written before it; with it, the service's default
    holds (the key is not written). `broker_password_file` and `ami_password_file`, when
    given, are written as the password-file keys (`url` then carries no password, and `secret` is
    not written)."""
    book = "\n".join(
        "  - " + "\n    ".join(f"{key.replace('_', '-')}: {json.dumps(value)}"
                               for key, value in device.items())
        for device in devices)
    return f"""rabbitmq-broker:
  url: {url}
{"" if broker_password_file is None else f"  password-file: {broker_password_file}{chr(10)}"}\
  entry-point:
    name: {queue}
    declare-args:
      x-expires: {QUEUE_EXPIRES_MS}
  publish-target:
    name: amq.topic
{"" if in_flight is None else f"    in-flight: {in_flight}{chr(10)}"}asterisk:
  host: 127.0.0.1
  port: {pbx_port}
  username: telquist
{f"  password: {secret}" if ami_password_file is None else f"  password-file: {ami_password_file}"}
{"" if resync is None else f"  resync: {str(resync).lower()}{chr(10)}"}\
{"" if resync_interval is None else f"  resync-interval: {resync_interval}{chr(10)}"}\
{"" if availability else f"  availability: false{chr(10)}"}devices:
{book}
location:
  concession: 1
  network: 2
  plaza: 3
  instance: {instance}
send-interval: 3600
"""
