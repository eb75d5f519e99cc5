# The package version; the build reads it from here for the native module's version string.
__version__ = "0.1.0"
