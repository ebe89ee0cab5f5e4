#!/usr/bin/python3
"""Writes a venue-search answer of about 8 MB (under the client's 8 MiB read cap): an
envelope around a list of venue objects with varied keys, numbers and texts."""
import json
import random
import sys

random.seed(7)
target = int(sys.argv[2]) if len(sys.argv) > 2 else 8_000_000
cuisines = ["sushi", "italian", "thai", "mexican", "barbecue", "vegan", "bistro", "ramen"]
venues, size, i = [], 0, 0
while True:
    v = {
        "id": 100000 + i,
        "name": f"Venue {i} " + random.choice(["Grill", "Kitchen", "Bar & Table", "Café", "Noodle House"]),
        "cuisine": random.choice(cuisines),
        "rating": round(random.uniform(3, 5), 2),
        "price_level": random.randint(1, 4),
        "location": {"lat": random.uniform(-90, 90), "lng": random.uniform(-180, 180), "city": "Springfield"},
        "tags": random.sample(["patio", "late", "kids", "quiet", "wine", "view"], 3),
        "notes": "<b>Chef's table</b> \u2014 \"tasting\" menu\n" * random.randint(0, 2),
        "open": random.random() > 0.3,
    }
    text = json.dumps(v, ensure_ascii=False)
    if size + len(text.encode()) + 64 > target:
        break
    venues.append(v)
    size += len(text.encode()) + 2
    i += 1
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump({"version": 1, "data": venues, "error": None}, f, ensure_ascii=False, separators=(",", ":"))
