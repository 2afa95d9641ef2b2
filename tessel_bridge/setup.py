# The Python package under src/ (catkin_python_setup), importable from the devel
# space as from an installed workspace: `from tessel_bridge.channels import CHANNELS`.
from catkin_pkg.python_setup import generate_distutils_setup
from setuptools import setup

setup(**generate_distutils_setup(packages=["tessel_bridge"], package_dir={"": "src"}))
