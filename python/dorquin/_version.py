# The one place of the package version: the wheel's metadata and the native module's version
# string are both read from here.
__version__ = "0.1.0"
