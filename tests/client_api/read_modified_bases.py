"""Prints the base modifications of the records of a SAM file as htslib
decodes their MM and ML tags, one line per record and modification:

    <query name> TAB <canonical base><strand><code> TAB <position>:<probability>,...

Records without an MM tag and modifications without calls print nothing."""

import sys

import pysam


def main(path):
    with pysam.AlignmentFile(path, "r", check_sq=False) as sam:
        for record in sam:
            if not record.has_tag("MM"):
                continue
            for (base, strand, code), calls in sorted((record.modified_bases or {}).items(),
                                                      key=str):
                if not calls:
                    continue
                sign = "+" if strand == 0 else "-"
                listed = ",".join(f"{position}:{probability}" for position, probability in calls)
                print(f"{record.query_name}\t{base}{sign}{code}\t{listed}")


if __name__ == "__main__":
    main(sys.argv[1])
