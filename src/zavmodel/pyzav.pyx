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

cimport cython
cimport numpy as cnp

cnp.import_array()

import sys
import numpy as np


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


cdef _unwritten(shape):
    # Every element the core does not write keeps this mark.
    return np.ones(shape, order="C") * -9999.0


cdef class PyZAV:
    cdef ZavWrapper zav_wrapper
    cdef int chain_length
    cdef int burn_in
    cdef int num_vars
    cdef int has_sampled

    def __cinit__(self, int num_vars, int burn_in, int chain_length, int random_seed):
        self.zav_wrapper = ZavWrapper(num_vars, burn_in, chain_length, random_seed)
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

    def sample_and_forecast(self, double[:, :] obs, int[:, :] cm, double[:] predictors,
                            int[:] pcm, double[:] leftCensorThresholds,
                            double[:] rightCensorThresholds):
        cdef int n = self.num_vars
        cdef Py_ssize_t num_samples_to_keep = <Py_ssize_t>self.chain_length - self.burn_in
        cdef Py_ssize_t nobs = obs.shape[1]
        cdef Py_ssize_t num_cov_parameters = n + (<Py_ssize_t>n * (n - 1)) // 2

        cov = _unwritten((num_samples_to_keep, num_cov_parameters))
        cdef double[:, :] covv = cov[:, :]
        mu = _unwritten((num_samples_to_keep, n))
        cdef double[:, :] muv = mu[:, :]
        forecasts = _unwritten((self._num_forecast_samples(), n))
        cdef double[:, :] forecastsv = forecasts[:, :]

        # First elements in call order: an empty extent raises IndexError here.
        cdef double* dp
        cdef int* ip
        dp = &obs[0, 0]
        ip = &cm[0, 0]
        dp = &predictors[0]
        ip = &pcm[0]
        dp = &leftCensorThresholds[0]
        dp = &rightCensorThresholds[0]
        dp = &muv[0, 0]
        dp = &covv[0, 0]
        dp = &forecastsv[0, 0]

        obs = _table("obs", obs, (n, nobs))
        cm = _table("cm", cm, (n, nobs))
        predictors = _vector("predictors", predictors, n)
        pcm = _vector("pcm", pcm, n)
        leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
        rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)

        self.zav_wrapper.sampleParamsAndForecast(
            &obs[0, 0], &cm[0, 0], <int>nobs, &predictors[0], &pcm[0],
            &leftCensorThresholds[0], &rightCensorThresholds[0],
            &muv[0, 0], &covv[0, 0], &forecastsv[0, 0])
        self.has_sampled = 1
        return mu, covv, forecasts

    def sample(self, double[:, :] obs, int[:, :] cm, double[:] leftCensorThresholds,
               double[:] rightCensorThresholds):
        cdef int n = self.num_vars
        cdef Py_ssize_t num_samples_to_keep = <Py_ssize_t>self.chain_length - self.burn_in
        cdef Py_ssize_t nobs = obs.shape[1]
        cdef Py_ssize_t num_cov_parameters = n + (<Py_ssize_t>n * (n - 1)) // 2

        cov = _unwritten((num_samples_to_keep, num_cov_parameters))
        cdef double[:, :] covv = cov[:, :]
        mu = _unwritten((num_samples_to_keep, n))
        cdef double[:, :] muv = mu[:, :]

        cdef double* dp
        cdef int* ip
        dp = &obs[0, 0]
        ip = &cm[0, 0]
        dp = &leftCensorThresholds[0]
        dp = &rightCensorThresholds[0]
        dp = &muv[0, 0]
        dp = &covv[0, 0]

        obs = _table("obs", obs, (n, nobs))
        cm = _table("cm", cm, (n, nobs))
        leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
        rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)

        self.zav_wrapper.sampleParams(
            &obs[0, 0], &cm[0, 0], <int>nobs, &leftCensorThresholds[0],
            &rightCensorThresholds[0], &muv[0, 0], &covv[0, 0])
        self.has_sampled = 1
        return mu, covv

    def forecast(self, double[:] predictors, int[:] pcm, double[:] leftCensorThresholds,
                 double[:] rightCensorThresholds):
        self._require_sampled("generate forecasts")
        cdef int n = self.num_vars
        forecasts = _unwritten((self._num_forecast_samples(), n))
        cdef double[:, :] forecastsv = forecasts[:, :]

        cdef double* dp
        cdef int* ip
        dp = &predictors[0]
        ip = &pcm[0]
        dp = &leftCensorThresholds[0]
        dp = &rightCensorThresholds[0]
        dp = &forecastsv[0, 0]

        predictors = _vector("predictors", predictors, n)
        pcm = _vector("pcm", pcm, n)
        leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
        rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)

        self.zav_wrapper.forecast(&predictors[0], &pcm[0], &leftCensorThresholds[0],
                                  &rightCensorThresholds[0], &forecastsv[0, 0])
        return forecasts

    @cython.always_allow_keywords(True)
    def gen_climatology(self):
        self._require_sampled("generate climatology")
        climatologies = _unwritten((self._num_forecast_samples(), self.num_vars))
        cdef double[:, :] climatologiesv = climatologies[:, :]
        self.zav_wrapper.genClimatology(&climatologiesv[0, 0])
        return climatologies

    def calc_densities(self, double[:, :] obs, int[:] flags, double[:] leftCensorThresholds,
                       double[:] rightCensorThresholds, int position):
        self._require_sampled("calculate densities")
        cdef int n = self.num_vars
        cdef Py_ssize_t nobs = obs.shape[1]
        log_densities = _unwritten(nobs)
        cdef double[:] log_densitiesv = log_densities[:]

        cdef double* dp
        cdef int* ip
        dp = &obs[0, 0]
        ip = &flags[0]
        dp = &leftCensorThresholds[0]
        dp = &rightCensorThresholds[0]
        dp = &log_densitiesv[0]

        obs = _table("obs", obs, (n, nobs))
        flags = _vector("flags", flags, n)
        leftCensorThresholds = _vector("leftCensorThresholds", leftCensorThresholds, n)
        rightCensorThresholds = _vector("rightCensorThresholds", rightCensorThresholds, n)
        if position < 0 or position >= n:
            raise IndexError(f"position {position} is out of range for {n} variables")

        self.zav_wrapper.calcDensitiesOnePredictand(
            &obs[0, 0], &flags[0], <int>nobs, &leftCensorThresholds[0],
            &rightCensorThresholds[0], position, &log_densitiesv[0])
        return log_densities
