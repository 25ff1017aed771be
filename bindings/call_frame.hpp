// The frame every computing call of both modules runs its native work in: a worker pool chosen,
// the interpreter lock released, Ctrl-C and exit able to stop the job, and every C++ exception
// turned into a Python one.
#pragma once

#include <cstddef>
#include <optional>

#include "errors.hpp"
#include "interruptible.hpp"
#include "orlim/base/parallel.hpp"

namespace orlim_py {

// Runs `job` with the lock released: on a dedicated pool of `threads` workers when threads > 0
// (the default pool when it cannot be made), otherwise on the process-wide pool. The pool is
// made here, with the lock held, and a dedicated one is gone again before the call returns. The
// job must own everything it makes and touch no Python object. False with a Python error set
// when the job failed or was stopped; a failure is raised as set_python_error(failure_type).
template <class Job>
bool run_job(std::size_t threads, Job&& job, PyObject* failure_type = nullptr) {
  std::optional<orlim::Pool> dedicated;
  orlim::Pool* pool = nullptr;
  try {
    if (threads > 0) dedicated = orlim::Pool::dedicated(threads);
    pool = dedicated ? &*dedicated : &orlim::Pool::shared();
  } catch (...) {
    set_python_error(failure_type);
    return false;
  }
  return run_interruptible(*pool, job, failure_type);
}

// The orlim package's calls: a failure is an ordinary RuntimeError there, so that estimator
// searches can record a failed fit and go on.
template <class Job>
bool run_package_job(std::size_t threads, Job&& job) {
  return run_job(threads, job, PyExc_RuntimeError);
}

}  // namespace orlim_py
