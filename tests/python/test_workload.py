"""A short run of the long random workload (dev/soak.sh): one process, no kills,
a fixed seed. Every tenth transaction and the last, the store is compared with
the model: objects and their members, the list, dict and set, the ordered index,
the six tags, the type query and every object's reference count."""

import vorlen
import workload


def test_a_seeded_workload_matches_its_model(tmp_path):
    vorlen.close()
    # A failure names the seed and the transaction with its steps.
    workload.single(seed=59, transactions=300, root_dir=str(tmp_path), check_every=10)
