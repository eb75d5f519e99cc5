#pragma once

// Ctrl-C for native work, shared by both extension modules. Each scope asks the interpreter
// whether a signal handler raised, from the thread that installed it; when one did, the
// exception stays pending in the interpreter and the work unwinds with dorquin::Interrupted.

#include <pybind11/pybind11.h>

#include "core/interrupt.h"

namespace dorquin::python {

/// For work running with the interpreter lock released: each poll takes the lock for the length
/// of one PyErr_CheckSignals() call.
class ReleasedLockInterruptScope : public InterruptScope {
  public:
    ReleasedLockInterruptScope() : InterruptScope(&signal_raised_without_lock) {}

  private:
    static bool signal_raised_without_lock() {
        const PyGILState_STATE state = PyGILState_Ensure();
        const bool raised = PyErr_CheckSignals() != 0;
        PyGILState_Release(state);
        return raised;
    }
};

/// For work that keeps holding the interpreter lock: the poll calls PyErr_CheckSignals()
/// directly.
class HeldLockInterruptScope : public InterruptScope {
  public:
    HeldLockInterruptScope() : InterruptScope([] { return PyErr_CheckSignals() != 0; }) {}
};

/// After dorquin::Interrupted reached the binding, with the lock held: raises the exception
/// the signal handler left pending (KeyboardInterrupt for Ctrl-C), or KeyboardInterrupt when
/// none is pending.
[[noreturn]] inline void raise_pending_interrupt() {
    if (!PyErr_Occurred()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    throw pybind11::error_already_set();
}

}  // namespace dorquin::python
