"""Fetches an exposition over HTTP and reads it with the Prometheus Python client's parser.

Prints one JSON object: the Content-Type and the families in their order, each with its name,
type, help and samples as [name, labels, value]. A parse failure raises, so the exit status is
not 0.
"""
import json
import math
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    with urllib.request.urlopen(sys.argv[1], timeout=10) as answer:
        content_type = answer.headers.get("Content-Type")
        text = answer.read().decode("utf-8")
    families = []
    for family in text_string_to_metric_families(text):
        samples = []
        for sample in family.samples:
            value = sample.value
            if math.isinf(value):
                value = "+Inf" if value > 0 else "-Inf"
            samples.append([sample.name, sample.labels, value])
        families.append({"name": family.name, "type": family.type,
                         "help": family.documentation, "samples": samples})
    json.dump({"content_type": content_type, "families": families}, sys.stdout)


if __name__ == "__main__":
    main()
