"""Orders as datagrams, over loopback, a multicast group and IPv6, with their locks."""

import os
import signal
import socket
import threading
import time
import unittest

from kov import ANSWERS, KovTest, free_port, wait_for

GROUP = "239.77.1.2"


class Channel(KovTest):
    def open(self, host="127.0.0.1", more="", url="{}", **kwargs):
        """An agent with a channel on a port of its own; url: how the address is written."""
        self.host = host
        self.udp_port = free_port()
        address = f"[{host}]:{self.udp_port}" if ":" in host else f"{host}:{self.udp_port}"
        self.locks = f"{self.root}/locks"
        os.makedirs(self.locks, exist_ok=True)
        return self.start(f'udp_input = {{ url = "{url.format(address)}"; lock_dir = "{self.locks}"; {more} }};'
                          + kwargs.pop("settings", ""), **kwargs)

    def send(self, text, source="127.0.0.1"):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            if self.host == GROUP:
                s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
                s.bind((source, 0))
            s.sendto(text.encode(), (self.host, self.udp_port))

    def order(self, lid, path, dst, tail="600"):
        self.send(f"#!{lid} http://any.example/x/src/{self.origin.url(path)}/dst/{dst}?ignored=1 {tail}")

    def held(self):
        return sorted(os.listdir(self.locks))

    def test_order_is_stored_and_its_lock_released(self):
        agent = self.open()
        self.origin.body("/a", b"from a datagram")
        for i, tail in enumerate(("600", "600\r\n", "  -7 more words", "soon", "0\n\n")):
            self.order(f"job{i}", "/a", f"u/{i}", tail)
            self.assertEqual(agent.stored(f"u/{i}"), b"from a datagram")
            agent.wait_log("TASK-END", i + 1)
        self.assertEqual(self.held(), [])
        self.assertEqual(agent.log().count("NO EXPIRY: sscanf('soon',..) expected 1, got 0\n"), 1)
        for expiry in (600, -7):
            self.assertIn(f"expiry={expiry} lid=[job", agent.log())
        self.assertEqual(agent.order(self.origin.url("/a"), "http"), ANSWERS[200])

    def test_refusals(self):
        agent = self.open()
        source = self.origin.url("/a")
        long = "http://any.example/" + "s/" * 70 + f"src/{source}/dst/x"
        for text, message in (
                ("#!job1 http://a/src/x 5".ljust(32), "parse_msg: URL length is too small: 14/16 bytes\n"),
                ("#!" + "x" * 40, "parse_msg: missing URL part\n"),
                (f"#!abc http://h/src/{source}/dst/x 5", "parse_msg: id length (3) out of bounds: 4/31\n"),
                (f"#!{'i' * 32} http://h/src/{source}/dst/x 5", "parse_msg: id length (32) out of bounds: 4/31\n"),
                ("#!abcd http://a/23456789 5".ljust(32), "udl_accept: [abcd] request failed; url=[http://a/23456789], rc=-"),
                (f"!#abcd http://h/src/{source}/dst/x 5", "udl_accept: invalid message prefix\n"),
                ("x" * 31, "udl_accept: invalid message length: 31 (min/max=32/1400)\n"),
                ("x" * 1401, "udl_accept: invalid message length: 1401 (min/max=32/1400)\n"),
                ("x" * 9000, "udl_accept: invalid message length: 1415 (min/max=32/1400)\n"),
                (f"#!long {long} 5", f"web_parse_url: invalid path size: {len(long) - len('http://')}\n"),
                (f"#!dots http://h/src/{source}/dst/../x 5", "destination leaves the data directory: [../x]\n"),
                (f"#!crlf http://h/src/{source}\r\nX-Mine:y/dst/new/x 5", "setup_dw_spec: control byte 0x0d at "),
                (f"#!plan http://h/src/{source.replace('http', 'ftp')}/dst/x 5", "non-HTTP or invalid src=[ftp://"),
                (f"#!none http://h/other/{source}/dst/x 5", "udl_accept: [none] request failed; url=[http://h/other/")):
            before = agent.log().count(" request failed; url=[")
            self.send(text)
            agent.wait_log(message)
            agent.wait_log(" request failed; url=[", before + 1)
        self.send(f"#!{'i' * 31} http://udp/src/{self.origin.body('/a', b'x')}/dst/y 5".ljust(1400))
        self.assertEqual(agent.stored("y"), b"x")
        self.assertEqual(agent.files(), ["y"])
        self.assertEqual(os.listdir(agent.data), ["y"])
        self.assertEqual(self.held(), [])

    def test_a_datagram_without_expiry_stops_the_agent(self):
        for tail in ("", " ", " #600", "\r\n"):
            agent = self.open()
            self.send(f"#!job1 http://h/src/{self.origin.url('/a')}/dst/x{tail}")
            self.assertEqual(agent.proc.wait(10), -signal.SIGABRT)
            self.assertIn("parse_msg: no expiry data passed\n", agent.log())
            self.assertRegex(agent.log(), r"\(PNC\)  uDl  ASSERT at:\n#0: ")
            self.assertEqual(agent.files() + self.held(), [])
            self.forget(agent)

    def test_locks(self):
        agent = self.open()
        for path in ("/a", "/b"):
            self.origin.body(path, b"a")
        lock = f"{self.locks}/held.lock"
        for age, taken in ((0, False), (29, False), (32, True), (-100, False)):
            with open(lock, "w", encoding="ascii"):
                pass
            os.utime(lock, (time.time() - age,) * 2)
            self.order("held", "/a", f"l/{age}")
            self.order("next", "/b", f"n/{age}")  # taken afterwards, so the first one has been decided
            agent.wait_file(f"n/{age}")
            if taken:
                agent.wait_file(f"l/{age}")
                agent.wait_log("lid=[held]", 2)
            self.assertEqual(os.path.exists(agent.path(f"l/{age}")), taken, age)
            self.assertEqual(self.held(), [] if taken else ["held.lock"])
        self.assertEqual(agent.log().count("udl_accept: [held] already engaged, will skip\n"), 3)
        self.assertNotIn("request failed", agent.log())
        os.remove(lock)

        # Held while the download runs, whatever its end; another source with the same id is skipped meanwhile.
        slow = self.origin.raw("/slow", b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n12345", self.origin.stall)
        self.order("slow", "/slow", "slow")
        wait_for(lambda: self.held() == ["slow.lock"], "the lock")
        self.assertEqual((os.stat(f"{self.locks}/slow.lock").st_mode & 0o7777,
                          os.stat(f"{self.locks}/slow.lock").st_size), (0o644, 0))
        self.order("slow", "/a", "other")
        agent.wait_log("udl_accept: [slow] already engaged", 1)
        # A source in progress: the second order's own lock goes at once, the first one's stays.
        self.send(f"#!twin http://h/src/{slow}/dst/twin 5")
        agent.wait_log("task already present")
        wait_for(lambda: self.held() == ["slow.lock"], "the twin's lock to go")
        self.origin.released.set()
        agent.wait_log("removing")
        wait_for(lambda: self.held() == [], "the lock's release")

    def test_a_lock_that_was_taken_over_is_not_released_by_its_former_holder(self):
        agent = self.open()
        gates = [threading.Event(), threading.Event()]
        for n, gate in enumerate(gates):
            self.origin.raw(f"/{n}", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n1",
                            lambda conn, gate=gate: (gate.wait(20), conn.sendall(b"2")))
            self.order("same", f"/{n}", f"t{n}")
            agent.wait_log("ready to download", n + 1)
            if n == 0:
                os.utime(f"{self.locks}/same.lock", (time.time() - 32,) * 2)
        gates[0].set()
        self.assertEqual(agent.stored("t0"), b"12")
        agent.wait_log("lid_unlock: [same] has been taken over by another order\n")
        self.assertEqual(self.held(), ["same.lock"])
        gates[1].set()
        self.assertEqual(agent.stored("t1"), b"12")
        wait_for(lambda: self.held() == [], "the lock's release")

    def test_an_order_without_its_lock_goes_on(self):
        agent = self.open()
        self.origin.body("/a", b"a")
        for n, lid in enumerate(("../x1", "job\x1b")):
            self.order(lid, "/a", f"none{n}")
            self.assertEqual(agent.stored(f"none{n}"), b"a")
            agent.wait_log("TASK-END", n + 1)
        self.assertEqual(agent.log().count("lid_lock: invalid lock path (n="), 2)
        self.assertIn("lid=[]", agent.log())
        os.rmdir(self.locks)
        self.order("job1", "/a", "nodir")
        self.assertEqual(agent.stored("nodir"), b"a")
        self.assertIn(f"lid_lock: open({self.locks}/job1.lock,...) ERROR(2): ", agent.log())
        agent.wait_log("TASK-END", 3)
        self.assertNotIn("unlink", agent.log())

    def test_without_locking(self):
        for more, options in (("must_lock = false;", ()), ("", ("-U", None))):
            agent = self.open(more=more) if more else self.open_by_option()
            self.origin.body("/a", b"a")
            with open(f"{self.locks}/job1.lock", "w", encoding="ascii"):
                pass
            self.order("job1", "/a", f"x{len(options)}")
            agent.wait_file(f"x{len(options)}")
            agent.wait_log("TASK-END")
            self.assertEqual(self.held(), ["job1.lock"])

    def open_by_option(self):
        """A channel from the command line alone: nothing is locked."""
        self.udp_port = free_port()
        agent = self.start(options=("-U", f"127.0.0.1:{self.udp_port}"))
        self.assertIn(f"\tUDP input            = [127.0.0.1:{self.udp_port}] ifc=all fmt=gzip lk=[none]\n", agent.log())
        return agent

    def test_the_option_reverses_the_sense_of_its_flag(self):
        port = free_port()
        agent = self.start(options=("-U", f"127.0.0.1:{port}?zipped=1"))
        self.assertIn("zipped=1] ifc=all fmt=text lk=[none]\n", agent.log())

    def test_group_and_addresses(self):
        self.origin.body("/a", b"a")
        for n, (host, more, url) in enumerate((
                (GROUP, 'mcast_ifc = "lo";', "{}"), (GROUP, 'mcast_ifc = "127.0.0.1";', "udp://{}"),
                (GROUP, 'mcast_ifc = "lo";', "udp://127.0.0.1@{}"), ("::1", "", "udp://{}"),
                ("127.0.0.1", "", "udp://{}?pkt_size=1316"))):
            agent = self.open(host, more, url)
            self.order("job1", "/a", f"g{n}")
            self.assertEqual(agent.stored(f"g{n}"), b"a")
            self.assertRegex(agent.log(), r"udl_ctx_init: fd\d+ set up to listen on \[")

    def test_groups_of_ipv6_are_joined(self):
        for group, interface in (("ff12::77", "lo"), ("ff15::78", "::1")):
            agent = self.open(group, f'mcast_ifc = "{interface}";')
            with open("/proc/net/igmp6", encoding="ascii") as f:
                self.assertRegex(f.read(), rf"lo +{socket.inet_pton(socket.AF_INET6, group).hex()} ")
            self.assertIn("set up to listen on", agent.log())

    def test_a_source_specific_group_hears_its_source_only(self):
        agent = self.open(GROUP, 'mcast_ifc = "lo";', "udp://127.0.0.2@{}")
        self.origin.body("/a", b"a")
        text = f"#!job{{}} http://h/src/{self.origin.url('/a')}/dst/{{}} 5"
        self.send(text.format(1, "stranger"))
        self.send(text.format(2, "friend"), source="127.0.0.2")
        agent.wait_file("friend")
        self.assertEqual(agent.files(), ["friend"])

    def test_a_burst(self):
        agent = self.open()
        for i in range(100):
            self.origin.body(f"/{i}", b"%d" % i)
            self.order(f"job{i:03}", f"/{i}", f"b/{i}")
        wait_for(lambda: len([f for f in agent.files() if not f.endswith("-Kova")]) == 100, "a hundred files")
        for i in range(100):
            self.assertEqual(agent.stored(f"b/{i}"), b"%d" % i)
        agent.wait_log("TASK-END", 100)
        self.assertEqual(self.held(), [])

    def test_an_unreachable_channel_fails_the_start(self):
        for url, message in (("http://127.0.0.1:9", ""), ("udp://192.0.2.1:9", "bind("), ("nonsense", "unsupported type of URI [nonsense]"),
                             (f"tcp://127.0.0.1:{free_port()}", ""), ("file:///dev/null", ""), ("udp://127.0.0.1:0x9", ""),
                             ("udp://127.0.0.1:70000", "open_socket: empty or invalid port [70000]"),
                             ("udp://127.0.0.1:70000@239.77.1.2:5000", "port must be plain decimal number [70000]"),
                             ("udp://7:5000", "cannot accept plain number [7] as IP address"),
                             ("udp://1.1@232.1.1.1:5000", "mk_sockaddr: cannot accept plain number [1.1] as IP address"),
                             ("udp://[::1]:1x@232.1.1.1:5000", "invalid SSM source: "),
                             ("udp://[2001:db8::1]:1@232.1.1.1:5000", "(SSM_JOIN) FAILED"),
                             ("udp://[ff12::1]:5000", "network interface must be specified to use link/local-scope multicast")):
            agent = self.start(f'udp_input = {{ url = "{url}"; }};', must_run=False)
            self.assertEqual(agent.proc.wait(10), 1, url)
            self.assertIn(f"udl_ctx_init: failed to open [{url}]\n", agent.log())
            self.assertIn("init_kova_ctx: failed to [?], rc=-1\n", agent.log())
            self.assertIn(message, agent.log())


if __name__ == "__main__":
    unittest.main()
