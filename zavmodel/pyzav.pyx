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
import time
import numpy as np


cdef inline bint _direct(bint c_contig, const void* first, size_t size) noexcept:
    # The core reads the buffer from its first element as a C-ordered block of
    # naturally aligned elements; anything else is handed over as a copy.
    return c_contig and (<size_t>first) % size == 0


cdef inline _check_shape(str name, tuple expected, tuple given):
    if given != expected:
        raise ValueError(f"{name} must have shape {expected}, got {given}")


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

    cdef _check_table(self, double[:, :] obs, int[:, :] cm):
        _check_shape("obs", (self.num_vars, obs.shape[1]), (obs.shape[0], obs.shape[1]))
        _check_shape("cm", (obs.shape[0], obs.shape[1]), (cm.shape[0], cm.shape[1]))

    cdef _check_vector(self, str name, double[:] v):
        _check_shape(name, (self.num_vars,), (v.shape[0],))

    def sample_and_forecast(self, double[:, :] obs, int[:, :] cm, double[:] predictors,
                            int[:] pcm, double[:] leftCensorThresholds,
                            double[:] rightCensorThresholds):
        cdef int n = self.num_vars
        cdef Py_ssize_t num_samples_to_keep = <Py_ssize_t>self.chain_length - self.burn_in
        cdef Py_ssize_t nobs = obs.shape[1]
        cdef Py_ssize_t num_cov_parameters = n + (<Py_ssize_t>n * (n - 1)) // 2
        cdef Py_ssize_t num_forecast_samples = <Py_ssize_t>self.chain_length - 2 * <Py_ssize_t>self.burn_in

        cov = np.ones((num_samples_to_keep, num_cov_parameters), order="C") * -9999
        cdef double[:, :] covv = cov[:, :]
        mu = np.ones((num_samples_to_keep, n), order="C") * -9999
        cdef double[:, :] muv = mu[:, :]
        forecasts = np.ones((num_forecast_samples, n), order="C") * -9999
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

        self._check_table(obs, cm)
        self._check_vector("predictors", predictors)
        _check_shape("pcm", (n,), (pcm.shape[0],))
        self._check_vector("leftCensorThresholds", leftCensorThresholds)
        self._check_vector("rightCensorThresholds", rightCensorThresholds)
        if not _direct(obs.is_c_contig(), &obs[0, 0], sizeof(double)):
            obs = obs.copy()
        if not _direct(cm.is_c_contig(), &cm[0, 0], sizeof(int)):
            cm = cm.copy()
        if not _direct(predictors.is_c_contig(), &predictors[0], sizeof(double)):
            predictors = predictors.copy()
        if not _direct(pcm.is_c_contig(), &pcm[0], sizeof(int)):
            pcm = pcm.copy()
        if not _direct(leftCensorThresholds.is_c_contig(), &leftCensorThresholds[0], sizeof(double)):
            leftCensorThresholds = leftCensorThresholds.copy()
        if not _direct(rightCensorThresholds.is_c_contig(), &rightCensorThresholds[0], sizeof(double)):
            rightCensorThresholds = rightCensorThresholds.copy()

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

        cov = np.ones((num_samples_to_keep, num_cov_parameters), order="C") * -9999
        cdef double[:, :] covv = cov[:, :]
        mu = np.ones((num_samples_to_keep, n), order="C") * -9999
        cdef double[:, :] muv = mu[:, :]

        cdef double* dp
        cdef int* ip
        dp = &obs[0, 0]
        ip = &cm[0, 0]
        dp = &leftCensorThresholds[0]
        dp = &rightCensorThresholds[0]
        dp = &muv[0, 0]
        dp = &covv[0, 0]

        self._check_table(obs, cm)
        self._check_vector("leftCensorThresholds", leftCensorThresholds)
        self._check_vector("rightCensorThresholds", rightCensorThresholds)
        if not _direct(obs.is_c_contig(), &obs[0, 0], sizeof(double)):
            obs = obs.copy()
        if not _direct(cm.is_c_contig(), &cm[0, 0], sizeof(int)):
            cm = cm.copy()
        if not _direct(leftCensorThresholds.is_c_contig(), &leftCensorThresholds[0], sizeof(double)):
            leftCensorThresholds = leftCensorThresholds.copy()
        if not _direct(rightCensorThresholds.is_c_contig(), &rightCensorThresholds[0], sizeof(double)):
            rightCensorThresholds = rightCensorThresholds.copy()

        self.zav_wrapper.sampleParams(
            &obs[0, 0], &cm[0, 0], <int>nobs, &leftCensorThresholds[0],
            &rightCensorThresholds[0], &muv[0, 0], &covv[0, 0])
        self.has_sampled = 1
        return mu, covv

    def forecast(self, double[:] predictors, int[:] pcm, double[:] leftCensorThresholds,
                 double[:] rightCensorThresholds):
        self._require_sampled("generate forecasts")
        cdef int n = self.num_vars
        cdef Py_ssize_t num_forecast_samples = <Py_ssize_t>self.chain_length - 2 * <Py_ssize_t>self.burn_in
        forecasts = np.ones((num_forecast_samples, n), order="C") * -9999
        cdef double[:, :] forecastsv = forecasts[:, :]

        cdef double* dp
        cdef int* ip
        dp = &predictors[0]
        ip = &pcm[0]
        dp = &leftCensorThresholds[0]
        dp = &rightCensorThresholds[0]
        dp = &forecastsv[0, 0]

        self._check_vector("predictors", predictors)
        _check_shape("pcm", (n,), (pcm.shape[0],))
        self._check_vector("leftCensorThresholds", leftCensorThresholds)
        self._check_vector("rightCensorThresholds", rightCensorThresholds)
        if not _direct(predictors.is_c_contig(), &predictors[0], sizeof(double)):
            predictors = predictors.copy()
        if not _direct(pcm.is_c_contig(), &pcm[0], sizeof(int)):
            pcm = pcm.copy()
        if not _direct(leftCensorThresholds.is_c_contig(), &leftCensorThresholds[0], sizeof(double)):
            leftCensorThresholds = leftCensorThresholds.copy()
        if not _direct(rightCensorThresholds.is_c_contig(), &rightCensorThresholds[0], sizeof(double)):
            rightCensorThresholds = rightCensorThresholds.copy()

        self.zav_wrapper.forecast(&predictors[0], &pcm[0], &leftCensorThresholds[0],
                                  &rightCensorThresholds[0], &forecastsv[0, 0])
        return forecasts

    @cython.always_allow_keywords(True)
    def gen_climatology(self):
        self._require_sampled("generate climatology")
        cdef Py_ssize_t num_forecast_samples = <Py_ssize_t>self.chain_length - 2 * <Py_ssize_t>self.burn_in
        climatologies = np.ones((num_forecast_samples, self.num_vars), order="C") * -9999
        cdef double[:, :] climatologiesv = climatologies[:, :]
        self.zav_wrapper.genClimatology(&climatologiesv[0, 0])
        return climatologies

    def calc_densities(self, double[:, :] obs, int[:] flags, double[:] leftCensorThresholds,
                       double[:] rightCensorThresholds, int position):
        self._require_sampled("calculate densities")
        cdef int n = self.num_vars
        cdef Py_ssize_t nobs = obs.shape[1]
        log_densities = np.ones(nobs, order="C") * -9999.0
        cdef double[:] log_densitiesv = log_densities[:]

        cdef double* dp
        cdef int* ip
        dp = &obs[0, 0]
        ip = &flags[0]
        dp = &leftCensorThresholds[0]
        dp = &rightCensorThresholds[0]
        dp = &log_densitiesv[0]

        _check_shape("obs", (n, nobs), (obs.shape[0], obs.shape[1]))
        _check_shape("flags", (n,), (flags.shape[0],))
        self._check_vector("leftCensorThresholds", leftCensorThresholds)
        self._check_vector("rightCensorThresholds", rightCensorThresholds)
        if position < 0 or position >= n:
            raise IndexError(f"position {position} is out of range for {n} variables")
        if not _direct(obs.is_c_contig(), &obs[0, 0], sizeof(double)):
            obs = obs.copy()
        if not _direct(flags.is_c_contig(), &flags[0], sizeof(int)):
            flags = flags.copy()
        if not _direct(leftCensorThresholds.is_c_contig(), &leftCensorThresholds[0], sizeof(double)):
            leftCensorThresholds = leftCensorThresholds.copy()
        if not _direct(rightCensorThresholds.is_c_contig(), &rightCensorThresholds[0], sizeof(double)):
            rightCensorThresholds = rightCensorThresholds.copy()

        self.zav_wrapper.calcDensitiesOnePredictand(
            &obs[0, 0], &flags[0], <int>nobs, &leftCensorThresholds[0],
            &rightCensorThresholds[0], position, &log_densitiesv[0])
        return log_densities
