"""The ROS 2 interface package as ROS 2's own tools read it (Debian's rosidl),
and the IDL that idlc compiles for tessel_bridge_dds checked to be ROS 2's DDS
mapping of that message: the same members in the same order, each type in a
`dds_` module with `_` after its name."""

import pathlib
import re
import tempfile
import unittest
import xml.etree.ElementTree as ET

from rosidl_adapter.msg import convert_msg_to_idl
from rosidl_parser import definition
from rosidl_parser.parser import parse_idl_file

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = REPO / "ros2" / "tessel_msgs"
DDS_IDL = REPO / "tessel_bridge" / "src" / "dds" / "idl" / "tessel_frame.idl"

# builtin_interfaces/msg/Time.msg, which Debian does not ship.
ROS2_TIME = [("sec", "int32"), ("nanosec", "uint32")]


def ros2_message():
    """TesselFrame.msg through rosidl_adapter (msg -> IDL) and rosidl_parser."""
    with tempfile.TemporaryDirectory() as out:
        idl = convert_msg_to_idl(PACKAGE, "tessel_msgs", pathlib.Path("msg/TesselFrame.msg"), pathlib.Path(out))
        parsed = parse_idl_file(definition.IdlLocator(pathlib.Path(out), idl.relative_to(out)))
    (message,) = parsed.content.get_elements_of_type(definition.Message)
    return message


def dds_structs(path):
    """{('a', 'b', 'Name'): [(member, type, array size or None)]} of a plain IDL file."""
    text = re.sub(r"//[^\n]*|/\*.*?\*/", "", path.read_text(), flags=re.S)
    tokens = re.findall(r"@\w+|::|[A-Za-z_]\w*|\d+|[{}\[\];<>,]", text)
    structs, scope, i = {}, [], 0
    while i < len(tokens):
        token = tokens[i]
        if token == "module":
            scope.append(tokens[i + 1])
            i += 3
        elif token == "struct":
            name, members, i = tokens[i + 1], [], i + 3
            while tokens[i] != "}":
                end = tokens.index(";", i)
                member = tokens[i:end]
                size = None
                if member[-1] == "]":
                    size, member = int(member[-2]), member[:-3]
                members.append((member[-1], "".join(member[:-1]), size))
                i = end + 1
            structs[tuple(scope + [name])] = members
            i += 2
        elif token == "}":
            scope.pop()
            i += 2
        else:
            i += 1
    return structs


def dds_name(namespaced):
    """ROS 2's DDS name of a ROS type: pkg::msg::Name -> pkg::msg::dds_::Name_."""
    return tuple(namespaced[:-1]) + ("dds_", namespaced[-1] + "_")


class InterfacePackageTest(unittest.TestCase):
    def test_a_ros2_interface_package(self):
        manifest = ET.parse(PACKAGE / "package.xml").getroot()
        self.assertEqual(manifest.get("format"), "3")
        self.assertEqual(manifest.findtext("name"), "tessel_msgs")
        self.assertEqual(manifest.findtext("export/build_type"), "ament_cmake")
        self.assertIn("rosidl_interface_packages", [g.text for g in manifest.findall("member_of_group")])
        self.assertIn("builtin_interfaces", [d.text for d in manifest.findall("depend")])
        cmake = (PACKAGE / "CMakeLists.txt").read_text()
        self.assertRegex(cmake, r"rosidl_generate_interfaces\(\$\{PROJECT_NAME\}\s+\"msg/TesselFrame.msg\"")
        # catkin must not find a second tessel_msgs; colcon must still find this one.
        self.assertTrue((REPO / "ros2" / "CATKIN_IGNORE").exists())
        self.assertFalse((PACKAGE / "CATKIN_IGNORE").exists())

    def test_same_fields_as_the_ros1_message(self):
        ros1 = [line.split() for line in (REPO / "tessel_msgs" / "msg" / "TesselFrame.msg").read_text().splitlines()]
        ros2 = [(m.name, m.type) for m in ros2_message().structure.members]
        self.assertEqual([name for _, name in ros1], [name for name, _ in ros2])
        # ROS 1's `time` becomes builtin_interfaces/Time; everything else is as it was.
        self.assertEqual([str(part) for part in ros2[-1][1].namespaced_name()], ["builtin_interfaces", "msg", "Time"])

    def test_dds_idl_is_the_messages_mapping(self):
        structs = dds_structs(DDS_IDL)
        message = ros2_message()
        frame = structs[dds_name(message.structure.namespaced_type.namespaced_name())]
        expected = []
        for member in message.structure.members:
            kind = member.type
            if isinstance(kind, definition.Array):
                expected.append((member.name, kind.value_type.typename, kind.size))
            elif isinstance(kind, definition.NamespacedType):
                expected.append((member.name, "::".join(dds_name(kind.namespaced_name())), None))
            else:
                expected.append((member.name, kind.typename, None))
        self.assertEqual(frame, expected)
        self.assertEqual(structs[("builtin_interfaces", "msg", "dds_", "Time_")],
                         [(name, kind, None) for name, kind in ROS2_TIME])
        # No key: a keyed type would be another topic to ROS 2.
        self.assertNotIn("@key", DDS_IDL.read_text())


if __name__ == "__main__":
    unittest.main()
