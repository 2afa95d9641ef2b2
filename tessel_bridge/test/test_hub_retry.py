"""The real node against a hub whose web server is up but refuses the WebSocket,
as when a robot boots before its hub: it keeps trying, one ERROR line per
attempt, pausing between quick failures, and connects once the hub is ready."""

import time
import unittest

import tessel_testing as tt
from scripted_hub import ScriptedHub, can_frame

setUpModule, tearDownModule = tt.shared_master_module(globals(), peer="retry_test")
RETRY_LINE = b"Error connecting to ws://%s/orv-bridge. Is the can-hub/router connected?"


class RefusingHubTest(unittest.TestCase):
    def test_retries_are_paced_and_the_node_connects_once_the_hub_accepts(self):
        import rospy
        from tessel_msgs.msg import TesselFrame

        hub = ScriptedHub()
        self.addCleanup(hub.stop)
        hub.ws_refuse = True
        MASTER.set_param("/tessel_bridge/can_hub_addr", hub.address)
        node = tt.Node(tt.base_env(MASTER.uri))
        self.addCleanup(node.kill)

        line = RETRY_LINE % hub.address.encode()
        node.wait_output(line, stream="stderr")
        first_refusal = time.monotonic()
        # Three seconds of refusals: pauses of 50, 100, 200, 400, 800 and 1000 ms
        # allow seven attempts; without pauses there were thousands.
        tt.wait_until(lambda: time.monotonic() - first_refusal > 3.0, timeout=5, what="3 s of refusals")
        refused = hub.websocket_refusals
        logged = node.stderr().count(line)
        self.assertGreaterEqual(refused, 4)
        self.assertLessEqual(refused, 9)
        self.assertIn(logged, (refused, refused - 1))  # the last refusal's line may still be on its way

        received = []
        rospy.Subscriber("/tessel_topics/com_recv_tsl_all", TesselFrame, received.append)
        hub.ws_refuse = False
        connection = hub.accept(timeout=10)
        tt.wait_until(lambda: tt.node_serves(MASTER.uri, "/tessel_topics/com_recv_tsl_all",
                                             rospy.get_name()), what="subscription served")
        connection.binary(can_frame(0x01000000, b"\x01"))
        tt.wait_until(lambda: received, what="the first frame")
        self.assertIsNone(node.process.poll())


if __name__ == "__main__":
    unittest.main()
