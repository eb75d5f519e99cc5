"""threadpoolctl support: our native thread pool as a library threadpoolctl lists and limits.

threadpoolctl finds loaded shared libraries by file name; this controller matches the package's
native module (``_engine*.so``) and talks to it through the C functions it exports for the
purpose. ``threadpool_limits(1)`` then caps every engine call at one thread, which is what
scikit-learn's own parallel loops rely on to avoid oversubscribing the cores.
"""

import ctypes

import threadpoolctl


class DorquinController(threadpoolctl.LibController):
    """threadpoolctl controller for the oneTBB arenas of ``dorquin._engine``."""

    user_api = "dorquin"
    internal_api = "dorquin"
    filename_prefixes = ("_engine",)
    check_symbols = (
        "dorquin_engine_get_num_threads",
        "dorquin_engine_set_num_threads",
        "dorquin_engine_version",
    )

    def get_num_threads(self):
        return self.dynlib.dorquin_engine_get_num_threads()

    def set_num_threads(self, num_threads):
        self.dynlib.dorquin_engine_set_num_threads(ctypes.c_int(int(num_threads)))

    def get_version(self):
        version = self.dynlib.dorquin_engine_version
        version.restype = ctypes.c_char_p
        return version().decode()


_registered = False


def register():
    """Registers the controller with threadpoolctl, once per process."""
    global _registered
    if not _registered:
        threadpoolctl.register(DorquinController)
        _registered = True
