#!/usr/bin/env python3
# The dataset rows of the many-files benchmark: PyTorch DataLoaders over the map-style and
# the iterable dataset with collate_packed, and Ray Data's read_obj. bench/many.py runs
# them (in fresh processes) beside its loaders; run alone, this times them on a list of
# files.
"""Benchmark the datasets of meshload over many OBJ files.

Loaders (each a row of bench/many.py's table):
  MeshDataset-N           DataLoader(MeshDataset(threads=1 with workers), N workers,
                          batch_size=16, collate_packed); N = 0 or 4
  MeshIterableDataset-N   DataLoader(MeshIterableDataset, N workers, batch_size=16,
                          collate_packed); each worker's load_many on its share of the CPUs
  ray.read_obj            meshload.ray.read_obj(on_error="skip") on a local Ray with every
                          CPU, consumed batch by batch (ray.init not timed)

Usage: datasets.py FILE_LIST [--loaders a,b] prints one JSON record per loader.
"""
import argparse
import json
import os
import sys
import time

BATCH = 16
LOADERS = ("MeshDataset-0", "MeshDataset-4", "MeshIterableDataset-0", "MeshIterableDataset-2",
           "ray.read_obj")


def _batch_bytes(batch):
    import torch
    return sum(v.numel() * v.element_size() for v in vars(batch).values()
               if isinstance(v, torch.Tensor))


def _data_loader(name, paths):
    import torch.utils.data
    from meshload.torch import MeshDataset, MeshIterableDataset, collate_packed
    kind, workers = name.rsplit("-", 1)
    workers = int(workers)
    if kind == "MeshDataset":
        dataset = MeshDataset(paths, on_error="return", materials="ignore",
                              threads=1 if workers else None)
    else:
        dataset = MeshIterableDataset(paths, on_error="return", materials="ignore")
    loader = torch.utils.data.DataLoader(dataset, batch_size=BATCH, num_workers=workers,
                                         collate_fn=collate_packed)
    failed = largest = 0
    start = time.perf_counter()
    for batch in loader:
        failed += len(batch.errors)
        largest = max(largest, _batch_bytes(batch))
    return time.perf_counter() - start, failed, largest


def _ray(paths):
    import ray
    from meshload.ray import read_obj
    ray.init(num_cpus=os.cpu_count(), include_dashboard=False, log_to_driver=False,
             configure_logging=False)
    ray.data.DataContext.get_current().enable_progress_bars = False
    rows = largest = 0
    start = time.perf_counter()
    for batch in read_obj(paths, materials="ignore", on_error="skip",
                          file_extensions=None).iter_batches(batch_format="pyarrow",
                                                             batch_size=None):
        rows += batch.num_rows
        largest = max(largest, batch.nbytes)
    seconds = time.perf_counter() - start
    ray.shutdown()
    return seconds, len(paths) - rows, largest


def run_loader(name, paths, baseline_mib, peak_rss_mib):
    """One loader's record in bench/many.py's format."""
    if name == "ray.read_obj":
        seconds, failed, largest = _ray(paths)
    else:
        seconds, failed, largest = _data_loader(name, paths)
    return dict(loader=name, seconds=seconds, files=len(paths), failed=failed,
                bytes=sum(os.path.getsize(p) for p in paths), baseline_mib=baseline_mib,
                peak_mib=peak_rss_mib(), largest_result_mib=largest / 2**20)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("list", help="file with one OBJ path per line")
    ap.add_argument("--loaders", default=",".join(LOADERS), help="(%(default)s)")
    args = ap.parse_args(argv)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import many
    for name in args.loaders.split(","):
        print(json.dumps(many.in_fresh_process(name, args.list)), flush=True)


if __name__ == "__main__":
    main()
