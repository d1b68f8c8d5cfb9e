# distutils: language = c++
# cython: language_level=3
#
# PyZAV: the Python face of the Gibbs-sampled multivariate normal model.
#
# Arrays are taken as typed memory views of the caller's buffers (float64 and
# int32, writable). The core reads every input as one C-ordered block of the
# documented shape, so shapes are checked here against num_vars and strided
# views are copied to C order before their address is handed over. Outputs are
# NumPy arrays filled with -9999.0 and written in place by the core.
#
# Threads: the core runs with the interpreter lock released, one call on an
# object at a time, polled for Ctrl-C, `log` and `progress` (_calls.pxi).

cimport cython
cimport numpy as cnp
from libc.stdint cimport uint32_t

cnp.import_array()

import operator
import sys
import time
import numpy as np

include "_calls.pxi"


# The core's operations, each handing back the error it throws (_calls.pxi).
cdef extern from *:
    """
    #include "frozen/ZavWrapper.h"
    static std::exception_ptr zav_sampleParamsAndForecast(
        zav::ZavWrapper& w, double* obs, int* cm, int nobs, double* predictors, int* pcm,
        double* left, double* right, double* mu, double* cov, double* forecasts) {
      return zav_capture([&] {
        w.sampleParamsAndForecast(obs, cm, nobs, predictors, pcm, left, right, mu, cov, forecasts);
      });
    }
    static std::exception_ptr zav_sampleParams(zav::ZavWrapper& w, double* obs, int* cm, int nobs,
                                               double* left, double* right, double* mu, double* cov) {
      return zav_capture([&] { w.sampleParams(obs, cm, nobs, left, right, mu, cov); });
    }
    static std::exception_ptr zav_forecast(zav::ZavWrapper& w, double* predictors, int* pcm,
                                           double* left, double* right, double* forecasts) {
      return zav_capture([&] { w.forecast(predictors, pcm, left, right, forecasts); });
    }
    static std::exception_ptr zav_genClimatology(zav::ZavWrapper& w, double* climatologies) {
      return zav_capture([&] { w.genClimatology(climatologies); });
    }
    static std::exception_ptr zav_calcDensities(zav::ZavWrapper& w, double* obs, int* flags, int nobs,
                                                double* left, double* right, int pos, double* logd) {
      return zav_capture([&] { w.calcDensitiesOnePredictand(obs, flags, nobs, left, right, pos, logd); });
    }
    """
    exception_ptr zav_sampleParamsAndForecast(
        ZavWrapper& w, double* obs, int* cm, int nobs, double* predictors, int* pcm, double* left,
        double* right, double* mu, double* cov, double* forecasts) nogil
    exception_ptr zav_sampleParams(ZavWrapper& w, double* obs, int* cm, int nobs, double* left,
                                   double* right, double* mu, double* cov) nogil
    exception_ptr zav_forecast(ZavWrapper& w, double* predictors, int* pcm, double* left,
                               double* right, double* forecasts) nogil
    exception_ptr zav_genClimatology(ZavWrapper& w, double* climatologies) nogil
    exception_ptr zav_calcDensities(ZavWrapper& w, double* obs, int* flags, int nobs, double* left,
                                    double* right, int pos, double* logd) nogil


ctypedef fused element:
    double
    int


cdef inline _check_shape(str name, tuple expected, tuple given):
    if given != expected:
        raise ValueError(f"{name} must have shape {expected}, got {given}")


# The core reads each input from its first element as one C-ordered block of
# naturally aligned elements; a view that is not one is handed over as a copy.
cdef element[:] _vector(str name, element[:] v, Py_ssize_t n):
    _check_shape(name, (n,), (v.shape[0],))
    if v.is_c_contig() and (<size_t>&v[0]) % sizeof(element) == 0:
        return v
    return v.copy()


cdef element[:, :] _table(str name, element[:, :] v, tuple shape):
    _check_shape(name, shape, (v.shape[0], v.shape[1]))
    if v.is_c_contig() and (<size_t>&v[0, 0]) % sizeof(element) == 0:
        return v
    return v.copy()


# Taking a first element turns an empty extent into IndexError.
cdef inline int _first_of_vector(element[:] v) except -1:
    cdef element* first = &v[0]
    return 0


cdef inline int _first_of_table(element[:, :] v) except -1:
    cdef element* first = &v[0, 0]
    return 0


cdef _unwritten(shape):
    # Every element the core does not write keeps this mark.
    return np.ones(shape, order="C") * -9999.0


cdef object _order_seed(object value):
    # An int in the range of the generator's 32-bit seed; bool is refused as a
    # likely slip of another option.
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise ValueError(f"order_seed must be an int in 0 .. 2**32 - 1 or None, got {value!r}")
    seed = operator.index(value)
    if not 0 <= seed <= 0xFFFFFFFF:
        raise OverflowError(f"order_seed must be in 0 .. 2**32 - 1, got {seed}")
    return seed


cdef class PyZAV:
    """The frozen interface over the core: the flat-array model of the first
    releases, kept exactly as it was for the programs written against it.

    ``PyZAV(num_vars, burn_in, chain_length, random_seed)`` fits one Gibbs
    chain (``sample``, ``sample_and_forecast``) and draws from its kept
    samples (``forecast``, ``gen_climatology``, ``calc_densities``).
    New code fits tables with :class:`zavmodel.Model`, which runs the core
    through its own interface.
    """
    cdef ZavWrapper zav_wrapper
    cdef int chain_length
    cdef int burn_in
    cdef int num_vars
    cdef int has_sampled
    # Where the core's lines go and the state of a call running with the
    # interpreter lock released.
    cdef _CoreCalls calls

    def __cinit__(self, int num_vars, int burn_in, int chain_length, int random_seed, *,
                  quiet=False, log=None, order_seed=None, progress=None):
        self.calls = _CoreCalls(quiet, log, progress,
                               "a PyZAV method was called from a log or progress callable "
                               "of the same object")
        seed = None if order_seed is None else _order_seed(order_seed)
        try:
            self.zav_wrapper = ZavWrapper(num_vars, burn_in, chain_length, random_seed,
                                          self.calls.sink.stream())
        finally:
            self.calls.deliver_lines()
        self.zav_wrapper.setProgressHook(poll_core, <void*>self.calls)
        if seed is not None:
            self.zav_wrapper.setOrderSeed(<uint32_t>seed)
        self.num_vars = num_vars
        self.chain_length = chain_length
        self.burn_in = burn_in
        self.has_sampled = 0

    def __str__(self):
        return "Hey"

    cdef _require_sampled(self, str what):
        # A script that reaches this without catching it ends with status 1.
        if self.has_sampled == 0:
            print(f"Attempted to {what} when sampling has not occurred. Exiting.")
            sys.exit(1)

    cdef Py_ssize_t _num_forecast_samples(self):
        return <Py_ssize_t>self.chain_length - 2 * <Py_ssize_t>self.burn_in

    cdef tuple _parameter_outputs(self):
        # mu and the packed covariance of every kept sample, unwritten.
        cdef int n = self.num_vars
        cdef Py_ssize_t kept = <Py_ssize_t>self.chain_length - self.burn_in
        return _unwritten((kept, n)), _unwritten((kept, n + (<Py_ssize_t>n * (n - 1)) // 2))

    cdef _forecast_output(self):
        return _unwritten((self._num_forecast_samples(), self.num_vars))

    # Each core-calling method takes its arrays' first elements (inputs in call
    # order, then outputs) before it checks any shape: an empty extent raises
    # IndexError first. Once the shapes hold, inputs are C-ordered views.

    def sample_and_forecast(self, double[:, :] obs, int[:, :] cm, double[:] predictors,
                            int[:] pcm, double[:] leftCensorThresholds,
                            double[:] rightCensorThresholds):
        cdef int n = self.num_vars
        cdef Py_ssize_t nobs = obs.shape[1]
        cdef double[:, :] muv, covv, forecastsv
        cdef exception_ptr error
        self.calls.enter()
        try:
            mu, cov = self._parameter_outputs()
            muv, covv = mu, cov
            forecasts = forecastsv = self._forecast_output()

            _first_of_table(obs)
            _first_of_table(cm)
            _first_of_vector(predictors)
            _first_of_vector(pcm)
            _first_of_vector(leftCensorThresholds)
            _first_of_vector(rightCensorThresholds)
            _first_of_table(muv)
            _first_of_table(covv)
            _first_of_table(forecastsv)

            obs = _table("obs", obs, (n, nobs))
            cm = _table("cm", cm, (n, nobs))
            predictors = _vector("predictors", predictors, n)
            pcm = _vector("pcm", pcm, n)
            leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
            rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)

            with nogil:
                error = zav_sampleParamsAndForecast(
                    self.zav_wrapper, &obs[0, 0], &cm[0, 0], <int>nobs, &predictors[0], &pcm[0],
                    &leftCensorThresholds[0], &rightCensorThresholds[0], &muv[0, 0], &covv[0, 0],
                    &forecastsv[0, 0])
            if self.calls.finish(error):
                self.has_sampled = 1
        finally:
            self.calls.leave()
        return mu, covv, forecasts

    def sample(self, double[:, :] obs, int[:, :] cm, double[:] leftCensorThresholds,
               double[:] rightCensorThresholds):
        cdef int n = self.num_vars
        cdef Py_ssize_t nobs = obs.shape[1]
        cdef double[:, :] muv, covv
        cdef exception_ptr error
        self.calls.enter()
        try:
            mu, cov = self._parameter_outputs()
            muv, covv = mu, cov

            _first_of_table(obs)
            _first_of_table(cm)
            _first_of_vector(leftCensorThresholds)
            _first_of_vector(rightCensorThresholds)
            _first_of_table(muv)
            _first_of_table(covv)

            obs = _table("obs", obs, (n, nobs))
            cm = _table("cm", cm, (n, nobs))
            leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
            rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)

            with nogil:
                error = zav_sampleParams(self.zav_wrapper, &obs[0, 0], &cm[0, 0], <int>nobs,
                                         &leftCensorThresholds[0], &rightCensorThresholds[0],
                                         &muv[0, 0], &covv[0, 0])
            if self.calls.finish(error):
                self.has_sampled = 1
        finally:
            self.calls.leave()
        return mu, covv

    def forecast(self, double[:] predictors, int[:] pcm, double[:] leftCensorThresholds,
                 double[:] rightCensorThresholds):
        cdef int n = self.num_vars
        cdef double[:, :] forecastsv
        cdef exception_ptr error
        self.calls.enter()
        try:
            self._require_sampled("generate forecasts")
            forecasts = forecastsv = self._forecast_output()

            _first_of_vector(predictors)
            _first_of_vector(pcm)
            _first_of_vector(leftCensorThresholds)
            _first_of_vector(rightCensorThresholds)
            _first_of_table(forecastsv)

            predictors = _vector("predictors", predictors, n)
            pcm = _vector("pcm", pcm, n)
            leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
            rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)

            with nogil:
                error = zav_forecast(self.zav_wrapper, &predictors[0], &pcm[0],
                                     &leftCensorThresholds[0], &rightCensorThresholds[0],
                                     &forecastsv[0, 0])
            self.calls.finish(error)
        finally:
            self.calls.leave()
        return forecasts

    @cython.always_allow_keywords(True)
    def gen_climatology(self):
        cdef double[:, :] climatologiesv
        cdef exception_ptr error
        self.calls.enter()
        try:
            self._require_sampled("generate climatology")
            climatologies = climatologiesv = self._forecast_output()
            _first_of_table(climatologiesv)
            with nogil:
                error = zav_genClimatology(self.zav_wrapper, &climatologiesv[0, 0])
            self.calls.finish(error)
        finally:
            self.calls.leave()
        return climatologies

    def calc_densities(self, double[:, :] obs, int[:] flags, double[:] leftCensorThresholds,
                       double[:] rightCensorThresholds, int position):
        cdef int n = self.num_vars
        cdef Py_ssize_t nobs = obs.shape[1]
        cdef double[:] log_densitiesv
        cdef exception_ptr error
        self.calls.enter()
        try:
            self._require_sampled("calculate densities")
            log_densities = log_densitiesv = _unwritten(nobs)

            _first_of_table(obs)
            _first_of_vector(flags)
            _first_of_vector(leftCensorThresholds)
            _first_of_vector(rightCensorThresholds)
            _first_of_vector(log_densitiesv)

            obs = _table("obs", obs, (n, nobs))
            flags = _vector("flags", flags, n)
            leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
            rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)
            if position < 0 or position >= n:
                raise IndexError(f"position {position} is out of range for {n} variables")

            with nogil:
                error = zav_calcDensities(self.zav_wrapper, &obs[0, 0], &flags[0], <int>nobs,
                                          &leftCensorThresholds[0], &rightCensorThresholds[0],
                                          position, &log_densitiesv[0])
            self.calls.finish(error)
        finally:
            self.calls.leave()
        return log_densities
