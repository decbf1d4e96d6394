"""What the adapter has mapped when it answers its first request: none of the libraries that it
links in (BRAMBLEKNOT_LINKED_IN, names separated by commas), and no HTTP client library, which it
loads only for its first HTTP(S) exchange."""

import os
import unittest

from dap_client import Adapter
from test_framing import CAPABILITIES


def mapped_shared_objects(pid):
    names = set()
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and ".so" in fields[5]:
                names.add(os.path.basename(fields[5].strip()))
    return names


class StartUp(unittest.TestCase):
    def test_the_first_answer_maps_nothing_linked_in_and_no_http_client(self):
        linked_in = [name for name in os.environ.get("BRAMBLEKNOT_LINKED_IN", "").split(",") if name]
        with Adapter() as adapter:
            seq = adapter.send("initialize")
            self.assertEqual(adapter.response(seq)["body"], CAPABILITIES)
            mapped = mapped_shared_objects(adapter.process.pid)
            adapter.close_input()
            self.assertEqual(adapter.wait_exit(), 0)
        self.assertIn("libc.so.6", mapped)
        for library in ["libcurl"] + linked_in:
            found = sorted(name for name in mapped if name.startswith((library + ".", library + "-")))
            self.assertEqual(found, [], library)


if __name__ == "__main__":
    unittest.main()
