"""A quick look for the ROS master before rospy.init_node, which would wait for
one for ever: the tools say "no master" and end instead."""

import socket
import xmlrpc.client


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
