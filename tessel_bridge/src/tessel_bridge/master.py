"""The tools' dealings with the ROS master outside rospy's own start and end:
a quick look for a master before rospy.init_node, which would wait for one for
ever, and a quick leave at the end, without rospy's shutdown."""

import socket
import xmlrpc.client

# The line every tool prints when no master answers, after "TOOL: ".
NO_MASTER = ("no ROS master answers at %s; start roscore (or the bridge's launch file) first, "
             "or set ROS_MASTER_URI")


def master_answers(uri, caller_id, timeout_s):
    """True when the master at uri answers within timeout_s."""
    previous = socket.getdefaulttimeout()
    socket.setdefaulttimeout(timeout_s)
    try:
        with xmlrpc.client.ServerProxy(uri) as master:
            master.getPid(caller_id)
        return True
    except (OSError, xmlrpc.client.Error):
        return False
    finally:
        socket.setdefaulttimeout(previous)


def leave_master(master_uri, timeout_s):
    """Unregisters every publication, subscription and service of this rospy node
    (rospy's logger services too, which keep a node in `rosnode list`) in one call
    to the master, as rospy's shutdown does first. The rest of that shutdown joins
    threads and sleeps for about 0.6 s, which a process about to end can skip.
    False when the master could not be told."""
    import rospy
    from rospy.impl.registration import get_service_manager, get_topic_manager
    caller_id, node_uri = rospy.get_caller_id(), rospy.get_node_uri()
    topics, services = get_topic_manager(), get_service_manager()
    previous = socket.getdefaulttimeout()
    socket.setdefaulttimeout(timeout_s)
    try:
        with xmlrpc.client.ServerProxy(master_uri) as master:
            calls = xmlrpc.client.MultiCall(master)
            for name, _ in topics.get_publications():
                calls.unregisterPublisher(caller_id, name, node_uri)
            for name, _ in topics.get_subscriptions():
                calls.unregisterSubscriber(caller_id, name, node_uri)
            for name, service_uri in services.get_services():
                calls.unregisterService(caller_id, name, service_uri)
            calls()
        return True
    except (OSError, xmlrpc.client.Error):
        return False
    finally:
        socket.setdefaulttimeout(previous)
