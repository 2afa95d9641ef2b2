"""The rosmaster killed and restarted under a running node: frames keep flowing
both ways over the connections made before, also once the node has registered
with the new master. This module owns its master, since
it kills it."""

import signal
import threading
import unittest

import tessel_testing as tt
from scripted_hub import ScriptedHub, can_frame
from test_bridge_e2e import Collector

setUpModule, tearDownModule = tt.shared_master_module(globals(), peer="master_fault_peer")
VEHICLE = "/tessel_topics/com_recv_tsl_vehicle"
SEND = "/tessel_topics/com_send_tsl"


class MasterRestart(unittest.TestCase):
    def test_relaying_goes_on_while_the_master_is_down_and_after_it_returns(self):
        global MASTER
        import rospy
        from tessel_msgs.msg import TesselFrame
        hub = ScriptedHub()
        self.addCleanup(hub.stop)
        MASTER.set_param("/tessel_bridge/can_hub_addr", hub.address)
        node = tt.Node(tt.base_env(MASTER.uri))
        self.addCleanup(node.kill)
        ws = hub.accept()
        vehicle = Collector(VEHICLE)
        self.addCleanup(vehicle.close)
        publisher = rospy.Publisher(SEND, TesselFrame, queue_size=10)
        self.addCleanup(publisher.unregister)
        vehicle.wait_served()
        tt.wait_until(lambda: publisher.get_num_connections(), what="the node subscribed to the send topic")

        # The master's restart takes longer than the watchdog: the hub keeps the link alive.
        stop_pings = threading.Event()
        self.addCleanup(stop_pings.set)

        def keep_alive():
            while not stop_pings.wait(0.5):
                ws.ping(b"alive")

        threading.Thread(target=keep_alive, daemon=True).start()

        def exchange(tag):
            ws.binary(can_frame(0x01000000 | tag, bytes([tag])))
            tt.wait_until(lambda: (0x01000000 | tag) in vehicle.ids(), what="hub frame %d on ROS" % tag)
            publisher.publish(TesselFrame(id_c=3, id_f=tag, len=1, data=bytes([tag]) + bytes(7)))
            expected = can_frame(0x03000000 | tag, bytes([tag]))
            self.assertEqual(ws.next_binary(timeout=10), expected)

        exchange(1)
        MASTER.process.send_signal(signal.SIGKILL)
        MASTER.process.wait()
        exchange(2)

        restarted = tt.RosMaster()
        restarted.port, restarted.uri = MASTER.port, MASTER.uri
        MASTER = restarted.start()
        exchange(3)
        # The node registers with the new master again; the connections made
        # before, whose peers the new master does not know, stay.
        tt.wait_until(lambda: dict(MASTER.system_state()[0]).get(VEHICLE) == ["/tessel_bridge"] and
                      dict(MASTER.system_state()[1]).get(SEND) == ["/tessel_bridge"],
                      what="the node registered with the new master")
        exchange(4)
        self.assertIsNone(node.process.poll(), node.stderr()[-2000:])
        self.assertEqual(vehicle.ids(), [0x01000001, 0x01000002, 0x01000003, 0x01000004])


if __name__ == "__main__":
    unittest.main()
