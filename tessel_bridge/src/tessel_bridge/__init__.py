"""Python side of tessel_bridge: what the command-line tools, the demo and the tests share."""
