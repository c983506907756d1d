"""Writes incidents_demo.xlsx, the incident workbook of the alert-pipeline demo, beside this script.

One sheet, a header row and one row per incident, with the columns the runner ``tessaron`` reads:
"Incident Number", "Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe",
"Incident Status", "Incident Short Description" (plus a "Priority" column it leaves alone). The
incidents fall inside the span of alerts_demo.json (2023-11-14 22:14 to 2023-11-15 04:35 UTC), a
few per datacenter; each description names the affected hosts as dotted host names
("host1.nic1.dcn01"), whose codes the runner's similarity score compares. One incident has an
empty "Outage Start" (the runner leaves it out of the scores with a warning) and one has no
"Opened Date" (the runner skips such rows).

Run: python examples/data/make_incidents_demo.py
"""
import datetime
import os

from openpyxl import Workbook

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "incidents_demo.xlsx")
T0 = datetime.datetime(2023, 11, 14, 22, 14, 20)  # the first alert of alerts_demo.json, UTC

COLUMNS = ["Incident Number", "Priority", "Outage Start", "Opened Date", "Configuration Item (CI)",
           "Incident Tribe", "Incident Status", "Incident Short Description"]
SITE = {"dc-north": "dcn01", "dc-south": "dcs02", "dc-east": "dce03"}
# (number, datacenter, minutes after the first alert it was opened, outage began minutes earlier, text)
INCIDENTS = [
    ("INC0101", "dc-north", 95, 12, "link 4 down on host0.nic0.{site} and host1.nic1.{site}"),
    ("INC0102", "dc-south", 110, 5, "port flapping on host3.nic1.{site}"),
    ("INC0103", "dc-east", 140, 20, "link 2 down on host2.nic0.{site}"),
    ("INC0104", "dc-north", 170, 8, "packet loss on host1.nic1.{site}"),
    ("INC0105", "dc-south", 200, 15, "link 0 down on host0.nic0.{site}. Traffic rerouted."),
    ("INC0106", "dc-east", 230, 10, "link 5 down on host1.nic1.{site} and host2.nic0.{site}"),
    ("INC0107", "dc-north", 260, None, "link 3 down on host3.nic1.{site}"),
    ("INC0108", "dc-south", 290, 30, "disk full on host2.nic0.{site}. Node down."),
    ("INC0109", "dc-east", 320, 6, "link 4 down on host0.nic0.{site}"),
    ("INC0110", "dc-north", 345, 9, "link 1 down on host1.nic1.{site}"),
    ("INC0111", "dc-south", 360, 4, "port errors on host3.nic1.{site}"),
]


def rows():
    for number, dc, opened_min, outage_before, text in INCIDENTS:
        opened = T0 + datetime.timedelta(minutes=opened_min)
        outage = None if outage_before is None else opened - datetime.timedelta(minutes=outage_before)
        yield [number, "P2", outage, opened, "network-" + SITE[dc], "Network", "Closed",
               text.format(site=SITE[dc])]
    # a row that was never opened: the runner skips it
    yield ["INC0199", "P4", None, None, "network-dcn01", "Network", "Cancelled", "duplicate of INC0101"]


def main(path=OUT):
    wb = Workbook()
    ws = wb.active
    ws.title = "incidents"
    ws.append(COLUMNS)
    for row in rows():
        ws.append(row)
    # fixed document times, so the same workbook is written on every run
    wb.properties.created = wb.properties.modified = datetime.datetime(2024, 1, 1)
    wb.save(path)
    return path


if __name__ == "__main__":
    print("wrote " + main())
