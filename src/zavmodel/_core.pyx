# distutils: language = c++
# cython: language_level=3
#
# The table layer's own path into the core: a Gibbs chain whose settings are
# fixed when it is made, the fold's kernels (climatology, conditional log
# densities) and the compiled censored maximum-likelihood fits of the
# transforms (src/core/layer/). PyZAV stays the frozen surface over the same
# engine; this module is private to the package.
#
# Inputs are taken as array-likes and read as C-ordered float64 / int32
# copies (no copy when they already are); outputs are new NumPy arrays that
# the core fills. Every call that can run long runs with the interpreter lock
# released; a Chain's calls run one at a time, polled for Ctrl-C, `log` and
# `progress` (_calls.pxi, shared with PyZAV).

cimport cython
cimport numpy as cnp
from libc.math cimport INFINITY, log
from libc.stdint cimport uint32_t
from libcpp.vector cimport vector

from ._common cimport ProgressHook, ostream
from ._libzav cimport (CensoredCells, Chain as CppChain, ChainSettings, TransformEstimate,
                       TransformFamily, TransformLikelihood, logNormalCdf, normalCdf, normalPdf,
                       normalQuantile, transformFamily)

cnp.import_array()

import operator

import numpy as np

include "_calls.pxi"

__all__ = ["Chain", "TransformFit", "climatology", "fit_transform", "log_density",
           "log_density_sums", "log_mvn_probability", "log_normal_cdf", "normal_cdf", "normal_pdf",
           "normal_quantile", "period_log_likelihoods", "predictive_draws", "resampled_draws", "run_folds",
           "transform_log_likelihood", "transform_profile", "transform_search_box",
           "weighted_log_densities"]

# Lattice points of the integrals over several censored cells of a period,
# and the seed of their shift: the same points for every period and sample.
MVN_POINTS = 512
MVN_SEED = 20250


cdef extern from *:
    """
    #include <algorithm>
    #include <vector>
    #include <Eigen/Dense>
    #include "layer/Chain.h"
    #include "layer/Folds.h"
    #include "layer/Predictive.h"
    #include "layer/LogLikelihood.h"

    // Each call runs without the interpreter lock and hands back the error
    // it throws (zav_capture, _calls.pxi).
    typedef Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> ZavcRowD;
    typedef Eigen::Map<const Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> ZavcRowI;
    typedef Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> ZavcOutD;
    typedef Eigen::Map<const Eigen::VectorXd> ZavcVecD;
    typedef Eigen::Map<const Eigen::VectorXi> ZavcVecI;

    static std::exception_ptr zavc_sample(zav::Chain& c, const double* values, const int* flags,
                                          int periods, const double* left, const double* right,
                                          double* mu, double* cov) {
      return zav_capture([&] {
        const int n = c.numVars();
        c.sample(ZavcRowD(values, n, periods), ZavcRowI(flags, n, periods), ZavcVecD(left, n),
                 ZavcVecD(right, n));
        c.copySamples(mu, cov);
      });
    }
    static std::exception_ptr zavc_forecast(zav::Chain& c, const double* predictors, const int* flags,
                                            const double* left, const double* right, int sweeps,
                                            double* out) {
      return zav_capture([&] {
        const int n = c.numVars();
        Eigen::MatrixXd members = c.forecast(ZavcVecD(predictors, n), ZavcVecI(flags, n),
                                             ZavcVecD(left, n), ZavcVecD(right, n), sweeps);
        ZavcOutD(out, members.rows(), n) = members;
      });
    }
    static std::vector<zav::DensityRequest> zavc_requests(int count, const int* targets,
                                                          const int* offsets, const int* given) {
      std::vector<zav::DensityRequest> requests(count);
      for (int d = 0; d < count; ++d) {
        requests[d].target = targets[d];
        requests[d].given.assign(given + offsets[d], given + offsets[d + 1]);
      }
      return requests;
    }
    static std::exception_ptr zavc_fold(zav::Chain& c, const double* values, const int* flags,
                                        int periods, const double* left, const double* right,
                                        const double* predictors, const int* predictorFlags,
                                        const double* noise, int noiseRows, const double* caseValues,
                                        const int* caseFlags, int numDensities, const int* targets,
                                        const int* offsets, const int* given, double* mu, double* cov,
                                        double* forecast, double* climatology, double* sums,
                                        int* invalid) {
      return zav_capture([&] {
        const int n = c.numVars();
        zav::FoldOutput out;
        out.mu = mu;
        out.cov = cov;
        out.forecast = forecast;
        out.climatology = climatology;
        out.logDensitySums = sums;
        *invalid = c.fold(ZavcRowD(values, n, periods), ZavcRowI(flags, n, periods),
                          ZavcVecD(left, n), ZavcVecD(right, n), ZavcVecD(predictors, n),
                          ZavcVecI(predictorFlags, n), zav::ConstRowMap(noise, noiseRows, n),
                          zavc_requests(numDensities, targets, offsets, given),
                          ZavcVecD(caseValues, n), ZavcVecI(caseFlags, n), out);
      });
    }
    static std::exception_ptr zavc_run_folds(
        int n, int burnIn, int chainLength, int chains, std::ostream* sink, zav::ProgressHook hook,
        void* context, int folds, const int* periods, const double* values, const int* flags,
        const double* left, const double* right, const double* predictors,
        const int* predictorFlags, const double* caseValues, const int* caseFlags,
        const int* randomSeeds, const std::uint32_t* orderSeeds, const double* noise,
        const int* densityOffsets, const int* targets, const int* givenOffsets, const int* given,
        int maxDensities, double* forecast, double* climatology, double* sums, int* invalid,
        double* mu, double* cov, std::vector<std::exception_ptr>* errors) {
      return zav_capture([&] {
        zav::FoldUnitSettings s;
        s.numVars = n;
        s.burnIn = burnIn;
        s.chainLength = chainLength;
        s.chains = chains;
        s.out = sink;
        s.hook = hook;
        s.context = context;
        zav::FoldUnitInput in;
        in.folds = folds;
        in.periods = periods;
        in.values = values;
        in.flags = flags;
        in.left = left;
        in.right = right;
        in.predictors = predictors;
        in.predictorFlags = predictorFlags;
        in.caseValues = caseValues;
        in.caseFlags = caseFlags;
        in.randomSeeds = randomSeeds;
        in.orderSeeds = orderSeeds;
        in.noise = noise;
        in.densities.resize(folds);
        for (int f = 0; f < folds; ++f) {
          const int first = densityOffsets[f], count = densityOffsets[f + 1] - first;
          in.densities[f] = zavc_requests(count, targets + first, givenOffsets + first, given);
        }
        zav::FoldUnitOutput out;
        out.forecast = forecast;
        out.climatology = climatology;
        out.logDensitySums = sums;
        out.maxDensities = maxDensities;
        out.invalid = invalid;
        out.mu = mu;
        out.cov = cov;
        zav::runFolds(s, in, out);
        *errors = std::move(out.errors);
      });
    }
    static int zavc_failed(const std::vector<std::exception_ptr>& errors, int f) {
      return errors[f] ? 1 : 0;
    }
    static std::exception_ptr zavc_error(const std::vector<std::exception_ptr>& errors, int f) {
      return errors[f];
    }
    static std::exception_ptr zavc_climatology(const double* mu, const double* cov, int samples,
                                               int n, const double* noise, double* out) {
      return zav_capture([&] {
        zav::climatology(zav::SampleArrays(mu, cov, samples, n), zav::ConstRowMap(noise, samples, n),
                         out);
      });
    }
    static std::exception_ptr zavc_log_density_sums(const double* mu, const double* cov, int samples,
                                                    int n, const double* values, int cases,
                                                    const int* targetFlags, double left, double right,
                                                    int target, const int* given, int numGiven,
                                                    double* out) {
      return zav_capture([&] {
        zav::DensityRequest request;
        request.target = target;
        request.given.assign(given, given + numGiven);
        zav::logDensitySums(zav::SampleArrays(mu, cov, samples, n), request,
                            zav::ConstRowMap(values, n, cases), targetFlags, left, right, out);
      });
    }
    static std::exception_ptr zavc_period_log_likelihoods(const double* mu, const double* cov, int samples,
                                                          int n, const double* values, const int* flags,
                                                          int periods, const double* left,
                                                          const double* right, int points,
                                                          unsigned int seed, double* out) {
      return zav_capture([&] {
        zav::periodLogLikelihoods(zav::SampleArrays(mu, cov, samples, n),
                                  zav::ConstRowMap(values, n, periods),
                                  zav::ConstIntRowMap(flags, n, periods), left, right, points, seed,
                                  out);
      });
    }
    static std::exception_ptr zavc_weighted_log_densities(const double* mu, const double* cov,
                                                          int samples, int n, const double* values,
                                                          int cases, const int* targetFlags,
                                                          double left, double right, int target,
                                                          const int* given, int numGiven,
                                                          const double* logWeights, double* out) {
      return zav_capture([&] {
        zav::DensityRequest request;
        request.target = target;
        request.given.assign(given, given + numGiven);
        zav::weightedLogDensities(zav::SampleArrays(mu, cov, samples, n), request,
                                  zav::ConstRowMap(values, n, cases), targetFlags, left, right,
                                  zav::ConstRowMap(logWeights, cases, samples), out);
      });
    }
    static std::exception_ptr zavc_predictive_draws(const double* mu, const double* cov, int samples,
                                                    int n, const double* values, const int* flags,
                                                    const double* left, const double* right,
                                                    const double* uniforms, const double* normals,
                                                    double* out) {
      return zav_capture([&] {
        zav::predictiveDraws(zav::SampleArrays(mu, cov, samples, n), values, flags, left, right,
                             zav::ConstRowMap(uniforms, samples, n),
                             zav::ConstRowMap(normals, samples, n), out);
      });
    }
    // For each case, the draws of predictiveDraws and climatology under the
    // samples picked for it (rows of mu and cov, gathered into one buffer).
    static std::exception_ptr zavc_resampled_draws(const double* mu, const double* cov, int samples,
                                                   int n, int cases, int count, const int* picked,
                                                   const double* values, const int* flags,
                                                   const double* left, const double* right,
                                                   const double* uniforms, const double* normals,
                                                   const double* noise, double* forecast,
                                                   double* climatology) {
      return zav_capture([&] {
        const std::size_t nn = static_cast<std::size_t>(n) * n;
        std::vector<double> m(static_cast<std::size_t>(count) * n), c(count * nn);
        for (int k = 0; k < cases; ++k) {
          for (int j = 0; j < count; ++j) {
            const std::size_t s = static_cast<std::size_t>(picked[static_cast<std::size_t>(k) * count + j]);
            std::copy(mu + s * n, mu + (s + 1) * n, m.begin() + static_cast<std::ptrdiff_t>(j) * n);
            std::copy(cov + s * nn, cov + (s + 1) * nn, c.begin() + static_cast<std::ptrdiff_t>(j * nn));
          }
          const std::size_t block = static_cast<std::size_t>(k) * count * n;
          const zav::SampleArrays picks(m.data(), c.data(), count, n);
          zav::predictiveDraws(picks, values + k * n, flags + k * n, left + k * n, right + k * n,
                               zav::ConstRowMap(uniforms + block, count, n),
                               zav::ConstRowMap(normals + block, count, n), forecast + block);
          zav::climatology(picks, zav::ConstRowMap(noise + block, count, n), climatology + block);
        }
      });
    }
    static std::exception_ptr zavc_log_mvn_probability(const double* cov, int m, const double* lower,
                                                       const double* upper, int points,
                                                       unsigned int seed, double* out) {
      return zav_capture([&] {
        const zav::LatticePoints lattice(m > 1 ? m - 1 : 1, points, seed);
        *out = zav::logMvnProbability(zav::ConstRowMap(cov, m, m), Eigen::Map<const Eigen::VectorXd>(lower, m),
                                      Eigen::Map<const Eigen::VectorXd>(upper, m), lattice);
      });
    }
    """
    exception_ptr zavc_sample(CppChain& c, const double* values, const int* flags, int periods,
                              const double* left, const double* right, double* mu,
                              double* cov) nogil
    exception_ptr zavc_forecast(CppChain& c, const double* predictors, const int* flags,
                                const double* left, const double* right, int sweeps,
                                double* out) nogil
    exception_ptr zavc_fold(CppChain& c, const double* values, const int* flags, int periods,
                            const double* left, const double* right, const double* predictors,
                            const int* predictorFlags, const double* noise, int noiseRows,
                            const double* caseValues, const int* caseFlags, int numDensities,
                            const int* targets, const int* offsets, const int* given, double* mu,
                            double* cov, double* forecast, double* climatology, double* sums,
                            int* invalid) nogil
    exception_ptr zavc_run_folds(
        int n, int burnIn, int chainLength, int chains, ostream* sink, ProgressHook hook,
        void* context, int folds, const int* periods, const double* values, const int* flags,
        const double* left, const double* right, const double* predictors,
        const int* predictorFlags, const double* caseValues, const int* caseFlags,
        const int* randomSeeds, const uint32_t* orderSeeds, const double* noise,
        const int* densityOffsets, const int* targets, const int* givenOffsets, const int* given,
        int maxDensities, double* forecast, double* climatology, double* sums, int* invalid,
        double* mu, double* cov, vector[exception_ptr]* errors) nogil
    int zavc_failed(const vector[exception_ptr]& errors, int f)
    exception_ptr zavc_error(const vector[exception_ptr]& errors, int f)
    exception_ptr zavc_climatology(const double* mu, const double* cov, int samples, int n,
                                   const double* noise, double* out) nogil
    exception_ptr zavc_log_density_sums(const double* mu, const double* cov, int samples, int n,
                                        const double* values, int cases, const int* targetFlags,
                                        double left, double right, int target, const int* given,
                                        int numGiven, double* out) nogil
    exception_ptr zavc_period_log_likelihoods(const double* mu, const double* cov, int samples, int n,
                                              const double* values, const int* flags, int periods,
                                              const double* left, const double* right, int points,
                                              unsigned int seed, double* out) nogil
    exception_ptr zavc_weighted_log_densities(const double* mu, const double* cov, int samples, int n,
                                              const double* values, int cases, const int* targetFlags,
                                              double left, double right, int target, const int* given,
                                              int numGiven, const double* logWeights, double* out) nogil
    exception_ptr zavc_predictive_draws(const double* mu, const double* cov, int samples, int n,
                                        const double* values, const int* flags, const double* left,
                                        const double* right, const double* uniforms,
                                        const double* normals, double* out) nogil
    exception_ptr zavc_resampled_draws(const double* mu, const double* cov, int samples, int n,
                                       int cases, int count, const int* picked, const double* values,
                                       const int* flags, const double* left, const double* right,
                                       const double* uniforms, const double* normals,
                                       const double* noise, double* forecast,
                                       double* climatology) nogil
    exception_ptr zavc_log_mvn_probability(const double* cov, int m, const double* lower,
                                           const double* upper, int points, unsigned int seed,
                                           double* out) nogil
# An empty array still needs an address to hand over.
cdef double _NO_DOUBLE = 0.0
cdef int _NO_INT = 0


@cython.boundscheck(False)
cdef inline const double* _dptr(const double[::1] v) noexcept nogil:
    return &v[0] if v.shape[0] else &_NO_DOUBLE


@cython.boundscheck(False)
cdef inline const int* _iptr(const int[::1] v) noexcept nogil:
    return &v[0] if v.shape[0] else &_NO_INT


@cython.boundscheck(False)
cdef inline double* _out(double[::1] v) noexcept nogil:
    return &v[0] if v.shape[0] else <double*>&_NO_DOUBLE


def _doubles(name, value, shape):
    a = np.ascontiguousarray(value, dtype=np.float64)
    if a.shape != shape:
        raise ValueError(f"{name} must have shape {shape}, got {a.shape}")
    return a


def _ints(name, value, shape):
    a = np.asarray(value)
    if a.dtype.kind not in "iub":
        raise TypeError(f"{name} must hold integers, got dtype {a.dtype}")
    a = np.ascontiguousarray(a, dtype=np.int32)
    if a.shape != shape:
        raise ValueError(f"{name} must have shape {shape}, got {a.shape}")
    return a


cdef class Chain:
    """One Gibbs chain of the multivariate normal model.

    Parameters
    ----------
    num_vars, burn_in, chain_length : int
        The model's size: ``chain_length - burn_in`` samples are kept, the
        last ``chain_length - 2 * burn_in`` of them give forecast members.
    random_seed : int
        Seed of the chain's random stream (as PyZAV's).
    order_seed : int or None
        Seed of the order in which sweeps visit the variables; None takes it
        from the random device (forecasts of more than one variable then do
        not repeat).
    quiet : bool
        Discard the core's lines instead of printing them.
    log : callable or None
        Receives each of the core's lines instead of standard output.
    progress : callable or None
        Called as ``progress(done, total)`` while a call runs.

    With the same seeds, ``sample`` and ``forecast(..., sweeps=kept_samples)``
    give exactly what PyZAV's ``sample`` and ``forecast`` give.
    """
    cdef CppChain* chain
    cdef _CoreCalls calls
    cdef readonly int num_vars
    cdef readonly int burn_in
    cdef readonly int chain_length

    def __cinit__(self, int num_vars, int burn_in, int chain_length, int random_seed, *,
                  order_seed=None, quiet=False, log=None, progress=None):
        cdef ChainSettings settings
        self.calls = _CoreCalls(quiet, log, progress,
                                "a Chain method was called from a log or progress callable "
                                "of the same chain")
        if order_seed is not None:
            if isinstance(order_seed, bool) or not hasattr(type(order_seed), "__index__"):
                raise TypeError(f"order_seed must be an int or None, got {order_seed!r}")
            order_seed = operator.index(order_seed)
            if not 0 <= order_seed <= 0xFFFFFFFF:
                raise ValueError(f"order_seed must be in 0 .. 2**32 - 1, got {order_seed}")
        settings.numVars = num_vars
        settings.burnIn = burn_in
        settings.chainLength = chain_length
        settings.randomSeed = random_seed
        settings.hasOrderSeed = order_seed is not None
        settings.orderSeed = <uint32_t>(order_seed if order_seed is not None else 0)
        settings.out = self.calls.sink.stream()
        settings.hook = poll_core
        settings.context = <void*>self.calls
        try:
            self.chain = new CppChain(settings)
        finally:
            self.calls.deliver_lines()
        self.num_vars = num_vars
        self.burn_in = burn_in
        self.chain_length = chain_length

    def __dealloc__(self):
        del self.chain

    def __repr__(self):
        return (f"<Chain: {self.num_vars} variables, burn_in={self.burn_in}, "
                f"chain_length={self.chain_length}>")

    @property
    def kept_samples(self):
        """``chain_length - burn_in``: the samples ``sample`` keeps."""
        return self.chain.keptSamples()

    @property
    def members(self):
        """``kept_samples - burn_in`` (at least 0): the members of a forecast over all kept samples."""
        return max(self.chain.keptSamples() - self.burn_in, 0)

    @property
    def sampled(self):
        """Whether a fit has completed."""
        return bool(self.chain.sampled())

    def sample(self, values, flags, left, right):
        """Run the chain over a table and keep its samples.

        Parameters
        ----------
        values : array_like, (num_vars, periods)
            The table, variables in rows; censored cells hold their limit,
            missing cells anything.
        flags : array_like of int, (num_vars, periods)
            1 observed, 2 left-censored, 3 missing, 4 right-censored.
        left, right : array_like, (num_vars,)
            Each variable's censoring thresholds.

        Returns
        -------
        mu : ndarray, (kept_samples, num_vars)
        cov : ndarray, (kept_samples, num_vars, num_vars)
        """
        cdef int n = self.num_vars
        values = np.ascontiguousarray(values, dtype=np.float64)
        if values.ndim != 2:
            raise ValueError(f"values must be 2-D (variables, periods), got {values.ndim}-D")
        cdef int periods = values.shape[1]
        cdef const double[:, ::1] v = _doubles("values", values, (n, periods))
        cdef const int[:, ::1] f = _ints("flags", flags, (n, periods))
        cdef const double[::1] lo = _doubles("left", left, (n,))
        cdef const double[::1] hi = _doubles("right", right, (n,))
        if periods == 0:
            raise ValueError("values has no periods")
        kept = self.chain.keptSamples()
        mu = np.empty((kept, n))
        cov = np.empty((kept, n, n))
        cdef double[::1] muv = mu.reshape(-1)
        cdef double[::1] covv = cov.reshape(-1)
        cdef exception_ptr error
        self.calls.enter()
        try:
            with nogil:
                error = zavc_sample(self.chain[0], &v[0, 0], &f[0, 0], periods, &lo[0], &hi[0],
                                    _out(muv), _out(covv))
            self.calls.finish(error)
        finally:
            self.calls.leave()
        return mu, cov

    def forecast(self, predictors, flags, left, right, sweeps):
        """Forecast members of one case from the kept samples.

        Parameters
        ----------
        predictors : array_like, (num_vars,)
            The case; the variables to forecast are flagged missing.
        flags : array_like of int, (num_vars,)
        left, right : array_like, (num_vars,)
        sweeps : int
            Imputation sweeps, over kept samples 0 .. sweeps - 1; the first
            ``burn_in`` are not recorded. ``kept_samples`` gives PyZAV's
            forecast.

        Returns
        -------
        ndarray, (max(sweeps - burn_in, 0), num_vars)
            One member per row, every variable.
        """
        cdef int n = self.num_vars
        cdef const double[::1] p = _doubles("predictors", predictors, (n,))
        cdef const int[::1] f = _ints("flags", flags, (n,))
        cdef const double[::1] lo = _doubles("left", left, (n,))
        cdef const double[::1] hi = _doubles("right", right, (n,))
        cdef int count = operator.index(sweeps)
        if not 0 <= count <= self.chain.keptSamples():
            raise ValueError(f"sweeps must be in 0 .. {self.chain.keptSamples()} (the kept samples), "
                             f"got {count}")
        out = np.empty((max(count - self.burn_in, 0), n))
        cdef double[::1] outv = out.reshape(-1)
        cdef exception_ptr error
        self.calls.enter()
        try:
            if not self.chain.sampled():
                raise RuntimeError("the chain has not sampled: call sample first")
            with nogil:
                error = zavc_forecast(self.chain[0], &p[0], &f[0], &lo[0], &hi[0], count, _out(outv))
            self.calls.finish(error)
        finally:
            self.calls.leave()
        return out

    def fold(self, values, flags, left, right, predictors, predictor_flags, noise, case_values,
             case_flags, densities=()):
        """A fold's work on this chain in one call, without the interpreter lock.

        Fits the table (``sample``), forecasts the held-out case over all
        kept samples (``forecast(..., sweeps=kept_samples)``), checks every
        kept sample, draws the climatology of the samples from ``burn_in``
        on with the given noise (:func:`climatology`) and, for each density
        asked for, :func:`log_density_sums` of the held-out case as
        recorded over the same samples. Each kept covariance is factored
        once for the check and the climatology.

        Parameters
        ----------
        values, flags, left, right
            The table without the held-out period, as ``sample`` takes it.
        predictors, predictor_flags : array_like, (num_vars,)
            The held-out case with its predictands flagged missing.
        noise : array_like, (members, num_vars)
            Standard normals for the climatology.
        case_values, case_flags : array_like, (num_vars,)
            The held-out case as recorded.
        densities : sequence of (target, given)
            Variable indices: the density of ``target`` given the variables
            ``given``.

        Returns
        -------
        dict
            ``mu`` (kept_samples, n), ``cov`` (kept_samples, n, n),
            ``forecast`` (members, n), ``climatology`` (members, n),
            ``log_density_sums`` (len(densities),) and ``invalid``: -1, or
            the first kept sample whose mean is not finite or whose
            covariance is not positive definite (climatology and densities
            are then unwritten, NaN).
        """
        cdef int n = self.num_vars
        values = np.ascontiguousarray(values, dtype=np.float64)
        if values.ndim != 2:
            raise ValueError(f"values must be 2-D (variables, periods), got {values.ndim}-D")
        cdef int periods = values.shape[1]
        if periods == 0:
            raise ValueError("values has no periods")
        cdef int kept = self.chain.keptSamples()
        cdef int members = max(kept - self.burn_in, 0)
        cdef const double[:, ::1] v = _doubles("values", values, (n, periods))
        cdef const int[:, ::1] f = _ints("flags", flags, (n, periods))
        cdef const double[::1] lo = _doubles("left", left, (n,))
        cdef const double[::1] hi = _doubles("right", right, (n,))
        cdef const double[::1] p = _doubles("predictors", predictors, (n,))
        cdef const int[::1] pf = _ints("predictor_flags", predictor_flags, (n,))
        noise_ = _doubles("noise", noise, (members, n))
        cdef const double[::1] z = noise_.reshape(-1)
        cdef const double[::1] cv = _doubles("case_values", case_values, (n,))
        cdef const int[::1] cf = _ints("case_flags", case_flags, (n,))
        targets_, offsets_, given_ = _requests(densities, n)
        cdef const int[::1] targets = targets_
        cdef const int[::1] offsets = offsets_
        cdef const int[::1] given = given_
        cdef int count = len(targets_)
        mu = np.empty((kept, n))
        cov = np.empty((kept, n, n))
        fc = np.empty((members, n))
        clim = np.full((members, n), np.nan)
        sums = np.full(count, np.nan)
        cdef double[::1] muv = mu.reshape(-1)
        cdef double[::1] covv = cov.reshape(-1)
        cdef double[::1] fcv = fc.reshape(-1)
        cdef double[::1] climv = clim.reshape(-1)
        cdef double[::1] sumsv = sums
        cdef int invalid = -1
        cdef exception_ptr error
        self.calls.enter()
        try:
            with nogil:
                error = zavc_fold(self.chain[0], &v[0, 0], &f[0, 0], periods, &lo[0], &hi[0], &p[0],
                                  &pf[0], _dptr(z), members, &cv[0], &cf[0], count, _iptr(targets),
                                  &offsets[0], _iptr(given), _out(muv), _out(covv), _out(fcv),
                                  _out(climv), _out(sumsv), &invalid)
            self.calls.finish(error)
        finally:
            self.calls.leave()
        return {"mu": mu, "cov": cov, "forecast": fc, "climatology": clim,
                "log_density_sums": sums, "invalid": invalid}


def _requests(densities, int n):
    targets, offsets, given = [], [0], []
    for target, conditioning in densities:
        targets.append(operator.index(target))
        given.extend(operator.index(g) for g in conditioning)
        offsets.append(len(given))
    return (np.asarray(targets, dtype=np.int32), np.asarray(offsets, dtype=np.int32),
            np.asarray(given, dtype=np.int32))


@cython.boundscheck(False)
cdef inline uint32_t* _uptr(uint32_t[::1] v) noexcept nogil:
    return &v[0] if v.shape[0] else <uint32_t*>&_NO_INT


def run_folds(int num_vars, int burn_in, int chain_length, int chains, periods, values, flags,
              left, right, predictors, predictor_flags, case_values, case_flags, random_seeds,
              order_seeds, noise, densities, *, keep_samples=False, progress=None):
    """The folds of a unit in one call of the core, without the interpreter
    lock: for each fold and each of its ``chains`` chains, what
    ``Chain(num_vars, burn_in, chain_length, random_seed,
    order_seed=order_seed).fold(...)`` gives, the chains made and run one
    after another.

    Parameters
    ----------
    num_vars, burn_in, chain_length, chains : int
        The model's size, the same for every fold.
    periods : array_like of int, (folds,)
        The periods T_f of each fold's table.
    values, flags : array_like, (num_vars, sum of periods)
        The folds' tables side by side, fold after fold.
    left, right, predictors, predictor_flags, case_values, case_flags : array_like, (folds, num_vars)
        Each fold's thresholds and held-out case, as ``Chain.fold`` takes them.
    random_seeds, order_seeds : array_like of int, (folds, chains)
        Each chain's seeds.
    noise : array_like, (folds, chains, members, num_vars)
        The climatologies' standard normals.
    densities : sequence of sequences of (target, given)
        The densities of each fold.
    keep_samples : bool
        Also return each chain's kept means and covariances.
    progress : callable or None
        Called as ``progress(folds_done, folds)`` about every 200 ms while
        the unit runs; an exception it raises stops the unit and is raised.

    Returns
    -------
    dict
        ``forecast`` and ``climatology`` (folds, chains, members, num_vars);
        ``log_density_sums`` (folds, chains, most densities of a fold), NaN
        beyond a fold's own; ``invalid`` (folds, chains), as ``Chain.fold``;
        ``errors``: per fold None or the exception that ended it (the
        exception ``Chain.fold`` raises); with ``keep_samples``, ``mu``
        (folds, chains, kept, n) and ``cov`` (folds, chains, kept, n, n).
        The arrays of a failed fold hold what its chains wrote before.
    """
    cdef int n = num_vars
    cdef int kept = max(chain_length - burn_in, 0)
    cdef int members = max(kept - burn_in, 0)
    periods_ = _ints("periods", periods, (np.size(periods),))
    cdef const int[::1] tv = periods_
    cdef int folds = tv.shape[0]
    if chains < 1:
        raise ValueError(f"chains must be at least 1, got {chains}")
    if folds and periods_.min() < 1:
        raise ValueError("every fold's table needs at least one period")
    total = int(periods_.sum())
    cdef const double[::1] v = _doubles("values", values, (n, total)).reshape(-1)
    cdef const int[::1] f = _ints("flags", flags, (n, total)).reshape(-1)
    # The core reads the folds' tables one after another, each C-ordered.
    if folds > 1:
        bounds = np.cumsum(periods_)[:-1]
        v = np.concatenate([np.ascontiguousarray(b).reshape(-1) for b in
                            np.split(np.asarray(v).reshape(n, total), bounds, axis=1)])
        f = np.concatenate([np.ascontiguousarray(b).reshape(-1) for b in
                            np.split(np.asarray(f).reshape(n, total), bounds, axis=1)])
    cdef const double[::1] lo = _doubles("left", left, (folds, n)).reshape(-1)
    cdef const double[::1] hi = _doubles("right", right, (folds, n)).reshape(-1)
    cdef const double[::1] p = _doubles("predictors", predictors, (folds, n)).reshape(-1)
    cdef const int[::1] pf = _ints("predictor_flags", predictor_flags, (folds, n)).reshape(-1)
    cdef const double[::1] cv = _doubles("case_values", case_values, (folds, n)).reshape(-1)
    cdef const int[::1] cf = _ints("case_flags", case_flags, (folds, n)).reshape(-1)
    cdef const int[::1] rs = _ints("random_seeds", random_seeds, (folds, chains)).reshape(-1)
    os_ = np.asarray(order_seeds)
    if os_.dtype.kind not in "iu" or (os_.size and (os_.min() < 0 or os_.max() > 0xFFFFFFFF)):
        raise ValueError("order_seeds must be integers in 0 .. 2**32 - 1")
    os_ = np.ascontiguousarray(os_, dtype=np.uint32)
    if os_.shape != (folds, chains):
        raise ValueError(f"order_seeds must have shape {(folds, chains)}, got {os_.shape}")
    cdef uint32_t[::1] osv = os_.reshape(-1)
    cdef const double[::1] z = _doubles("noise", noise, (folds, chains, members, n)).reshape(-1)
    requests = list(densities)
    if len(requests) != folds:
        raise ValueError(f"densities must hold one sequence per fold ({folds}), got {len(requests)}")
    counts = [len(r) for r in requests]
    width = max(counts, default=0)
    flat = [d for r in requests for d in r]
    targets_, given_offsets_, given_ = _requests(flat, n)
    cdef const int[::1] dof = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)]).astype(np.int32)
    cdef const int[::1] targets = targets_
    cdef const int[::1] goff = given_offsets_
    cdef const int[::1] given = given_
    fc = np.full((folds, chains, members, n), np.nan)
    clim = np.full((folds, chains, members, n), np.nan)
    sums = np.full((folds, chains, width), np.nan)
    invalid = np.full((folds, chains), -1, dtype=np.int32)
    cdef double[::1] fcv = fc.reshape(-1)
    cdef double[::1] climv = clim.reshape(-1)
    cdef double[::1] sumsv = sums.reshape(-1)
    cdef int[::1] invalidv = invalid.reshape(-1)
    cdef double* mup = NULL
    cdef double* covp = NULL
    cdef double[::1] muv, covv
    if keep_samples:
        mu = np.empty((folds, chains, kept, n))
        cov = np.empty((folds, chains, kept, n, n))
        muv = mu.reshape(-1)
        covv = cov.reshape(-1)
        mup = _out(muv)
        covp = _out(covv)
    cdef _CoreCalls calls = _CoreCalls(True, None, progress,
                                       "run_folds was called from its own progress callable")
    cdef vector[exception_ptr] errors
    cdef exception_ptr error
    cdef int most = width
    cdef ostream* sink = calls.sink.stream()
    calls.enter()
    try:
        with nogil:
            error = zavc_run_folds(n, burn_in, chain_length, chains, sink, poll_core,
                                   <void*>calls, folds, _iptr(tv), _dptr(v), _iptr(f), _dptr(lo),
                                   _dptr(hi), _dptr(p), _iptr(pf), _dptr(cv), _iptr(cf), _iptr(rs),
                                   _uptr(osv), _dptr(z), &dof[0], _iptr(targets), &goff[0],
                                   _iptr(given), most, _out(fcv), _out(climv), _out(sumsv),
                                   <int*>_iptr(invalidv), mup, covp, &errors)
        calls.finish(error)
    finally:
        calls.leave()
    failures = [None] * folds
    cdef int k
    for k in range(folds):
        if zavc_failed(errors, k):
            try:
                zav_rethrow(zavc_error(errors, k))
            except Exception as exc:
                failures[k] = exc
    out = {"forecast": fc, "climatology": clim, "log_density_sums": sums, "invalid": invalid,
           "errors": failures}
    if keep_samples:
        out["mu"], out["cov"] = mu, cov
    return out


def _samples(mu, cov):
    mu = np.ascontiguousarray(mu, dtype=np.float64)
    if mu.ndim != 2:
        raise ValueError(f"mu must be 2-D (samples, variables), got {mu.ndim}-D")
    s, n = mu.shape
    return mu, _doubles("cov", cov, (s, n, n))


def climatology(mu, cov, noise):
    """Unconditional draws ``mu[k] + L_k @ noise[k]``, L_k the lower Cholesky
    factor of ``cov[k]``.

    Parameters
    ----------
    mu : array_like, (samples, n)
    cov : array_like, (samples, n, n)
    noise : array_like, (samples, n)
        Standard normals.

    Returns
    -------
    ndarray, (samples, n)

    Raises ValueError when a covariance is not positive definite.
    """
    mu, cov = _samples(mu, cov)
    cdef int s = mu.shape[0], n = mu.shape[1]
    noise = _doubles("noise", noise, (s, n))
    out = np.empty((s, n))
    cdef const double[::1] m = mu.reshape(-1)
    cdef const double[::1] c = cov.reshape(-1)
    cdef const double[::1] z = noise.reshape(-1)
    cdef double[::1] o = out.reshape(-1)
    cdef exception_ptr error
    with nogil:
        error = zavc_climatology(_dptr(m), _dptr(c), s, n, _dptr(z), _out(o))
    zav_rethrow(error)
    return out


def _density_cases(mu, cov, values, target_flags, given):
    """The samples, the cases' values (n, cases), their target's flags and
    the conditioning indices of a density, checked and C-ordered."""
    mu, cov = _samples(mu, cov)
    values = np.ascontiguousarray(values, dtype=np.float64)
    if values.ndim != 2:
        raise ValueError(f"values must be 2-D (variables, cases), got {values.ndim}-D")
    cases = values.shape[1]
    values = _doubles("values", values, (mu.shape[1], cases))
    flags = _ints("target_flags", target_flags, (cases,))
    return mu, cov, values, flags, np.asarray([operator.index(i) for i in given], dtype=np.int32)


def log_density_sums(mu, cov, values, target_flags, double left, double right, int target, given):
    """For each case, ``log sum_s p_s``: p_s the density under sample s of
    the case's value of ``target`` conditional on its values of ``given``
    (or, for a target flagged 2 or 4, the probability of lying at or below
    ``left``, at or above ``right``); NaN where the target is flagged 3.

    ``log_density`` is this minus ``log(samples)``; the sums of several sets
    of samples (chains) combine with ``numpy.logaddexp.reduce``.

    Parameters
    ----------
    mu : array_like, (samples, n)
    cov : array_like, (samples, n, n)
    values : array_like, (n, cases)
        Cases in columns; only the target's and the conditioning rows are read.
    target_flags : array_like of int, (cases,)
    left, right : float
        The target's thresholds.
    target : int
    given : sequence of int
    """
    mu, cov, values, target_flags, given = _density_cases(mu, cov, values, target_flags, given)
    cdef int s = mu.shape[0], n = mu.shape[1], cases = values.shape[1]
    cdef const int[::1] tf = target_flags
    cdef const int[::1] g = given
    out = np.empty(cases)
    cdef const double[::1] m = mu.reshape(-1)
    cdef const double[::1] c = cov.reshape(-1)
    cdef const double[::1] x = values.reshape(-1)
    cdef double[::1] o = out
    cdef exception_ptr error
    with nogil:
        error = zavc_log_density_sums(_dptr(m), _dptr(c), s, n, _dptr(x), cases, _iptr(tf), left,
                                      right, target, _iptr(g), <int>g.shape[0], _out(o))
    zav_rethrow(error)
    return out


def log_density(mu, cov, values, target_flags, double left, double right, int target, given):
    """The log predictive density of each case, averaged over the samples:
    :func:`log_density_sums` minus ``log(samples)``."""
    samples = np.shape(mu)[0]
    return log_density_sums(mu, cov, values, target_flags, left, right, target, given) - log(samples)


def period_log_likelihoods(mu, cov, values, flags, left, right, int points=MVN_POINTS,
                           unsigned int seed=MVN_SEED):
    """The joint log-likelihood of each period (a column of ``values``)
    under each sample: the normal log density of its observed cells plus the
    log probability of its censored cells' ranges given them (Genz's method
    over ``points`` lattice points where a period has several), its missing
    cells marginalised.

    Parameters
    ----------
    mu : array_like, (samples, n)
    cov : array_like, (samples, n, n)
    values : array_like, (n, periods)
    flags : array_like of int, (n, periods)
    left, right : array_like, (n,)
        The thresholds of left- and right-censored cells.

    Returns
    -------
    ndarray, (periods, samples)
    """
    mu, cov = _samples(mu, cov)
    cdef int s = mu.shape[0], n = mu.shape[1]
    values = np.ascontiguousarray(values, dtype=np.float64)
    if values.ndim != 2:
        raise ValueError(f"values must be 2-D (variables, periods), got {values.ndim}-D")
    cdef int periods = values.shape[1]
    values = _doubles("values", values, (n, periods))
    flags_ = _ints("flags", flags, (n, periods))
    cdef const double[::1] lo = _doubles("left", left, (n,))
    cdef const double[::1] hi = _doubles("right", right, (n,))
    out = np.empty((periods, s))
    cdef const double[::1] m = mu.reshape(-1)
    cdef const double[::1] c = cov.reshape(-1)
    cdef const double[::1] x = values.reshape(-1)
    cdef const int[::1] f = flags_.reshape(-1)
    cdef double[::1] o = out.reshape(-1)
    cdef exception_ptr error
    with nogil:
        error = zavc_period_log_likelihoods(_dptr(m), _dptr(c), s, n, _dptr(x), _iptr(f), periods,
                                            _dptr(lo), _dptr(hi), points, seed, _out(o))
    zav_rethrow(error)
    return out


def weighted_log_densities(mu, cov, values, target_flags, double left, double right, int target,
                           given, log_weights):
    """For each case c, ``log sum_s exp(log_weights[c, s]) p_s``, p_s as in
    :func:`log_density_sums`; NaN where the target is flagged 3.

    Parameters
    ----------
    log_weights : array_like, (cases, samples)
    """
    mu, cov, values, target_flags, given = _density_cases(mu, cov, values, target_flags, given)
    cdef int s = mu.shape[0], n = mu.shape[1], cases = values.shape[1]
    weights = _doubles("log_weights", log_weights, (cases, s))
    cdef const int[::1] tf = target_flags
    cdef const int[::1] g = given
    out = np.empty(cases)
    cdef const double[::1] m = mu.reshape(-1)
    cdef const double[::1] c = cov.reshape(-1)
    cdef const double[::1] x = values.reshape(-1)
    cdef const double[::1] w = weights.reshape(-1)
    cdef double[::1] o = out
    cdef exception_ptr error
    with nogil:
        error = zavc_weighted_log_densities(_dptr(m), _dptr(c), s, n, _dptr(x), cases, _iptr(tf), left,
                                            right, target, _iptr(g), <int>g.shape[0], _dptr(w), _out(o))
    zav_rethrow(error)
    return out


def predictive_draws(mu, cov, values, flags, left, right, uniforms, normals):
    """One predictive draw of a case per sample: its censored cells redrawn
    within their ranges (carried from draw to draw), then its missing cells
    from their conditional normal given the rest.

    Parameters
    ----------
    mu : array_like, (samples, n)
    cov : array_like, (samples, n, n)
    values, flags : array_like, (n,)
        The case; censored cells at their threshold.
    left, right : array_like, (n,)
    uniforms, normals : array_like, (samples, n)

    Returns
    -------
    ndarray, (samples, n)
    """
    mu, cov = _samples(mu, cov)
    cdef int s = mu.shape[0], n = mu.shape[1]
    cdef const double[::1] x = _doubles("values", values, (n,))
    cdef const int[::1] f = _ints("flags", flags, (n,))
    cdef const double[::1] lo = _doubles("left", left, (n,))
    cdef const double[::1] hi = _doubles("right", right, (n,))
    cdef const double[::1] u = _doubles("uniforms", uniforms, (s, n)).reshape(-1)
    cdef const double[::1] z = _doubles("normals", normals, (s, n)).reshape(-1)
    out = np.empty((s, n))
    cdef const double[::1] m = mu.reshape(-1)
    cdef const double[::1] c = cov.reshape(-1)
    cdef double[::1] o = out.reshape(-1)
    cdef exception_ptr error
    with nogil:
        error = zavc_predictive_draws(_dptr(m), _dptr(c), s, n, _dptr(x), _iptr(f), _dptr(lo), _dptr(hi),
                                      _dptr(u), _dptr(z), _out(o))
    zav_rethrow(error)
    return out


def resampled_draws(mu, cov, picked, values, flags, left, right, uniforms, normals, noise):
    """For each case c, :func:`predictive_draws` of case c and
    :func:`climatology` under the samples ``picked[c]`` (rows of ``mu`` and
    ``cov``): the same numbers as those calls on ``mu[picked[c]]``, all cases
    in one call without the interpreter lock.

    Parameters
    ----------
    mu : array_like, (samples, n)
    cov : array_like, (samples, n, n)
    picked : array_like of int, (cases, count)
    values, flags, left, right : array_like, (cases, n)
    uniforms, normals, noise : array_like, (cases, count, n)

    Returns
    -------
    forecast, climatology : ndarray, (cases, count, n)
    """
    mu, cov = _samples(mu, cov)
    cdef int s = mu.shape[0], n = mu.shape[1]
    picks = np.asarray(picked)
    if picks.ndim != 2:
        raise ValueError(f"picked must be 2-D (cases, count), got {picks.ndim}-D")
    cdef int cases = picks.shape[0], count = picks.shape[1]
    if picks.size and (picks.min() < 0 or picks.max() >= s):
        raise ValueError(f"picked must hold sample indices in [0, {s}), got {picks.min()} to {picks.max()}")
    cdef const int[::1] p = _ints("picked", picks, (cases, count)).reshape(-1)
    cdef const double[::1] x = _doubles("values", values, (cases, n)).reshape(-1)
    cdef const int[::1] f = _ints("flags", flags, (cases, n)).reshape(-1)
    cdef const double[::1] lo = _doubles("left", left, (cases, n)).reshape(-1)
    cdef const double[::1] hi = _doubles("right", right, (cases, n)).reshape(-1)
    cdef const double[::1] u = _doubles("uniforms", uniforms, (cases, count, n)).reshape(-1)
    cdef const double[::1] z = _doubles("normals", normals, (cases, count, n)).reshape(-1)
    cdef const double[::1] e = _doubles("noise", noise, (cases, count, n)).reshape(-1)
    forecast, climate = np.empty((cases, count, n)), np.empty((cases, count, n))
    cdef const double[::1] m = mu.reshape(-1)
    cdef const double[::1] c = cov.reshape(-1)
    cdef double[::1] of = forecast.reshape(-1)
    cdef double[::1] oc = climate.reshape(-1)
    cdef exception_ptr error
    with nogil:
        error = zavc_resampled_draws(_dptr(m), _dptr(c), s, n, cases, count, _iptr(p), _dptr(x), _iptr(f),
                                     _dptr(lo), _dptr(hi), _dptr(u), _dptr(z), _dptr(e), _out(of), _out(oc))
    zav_rethrow(error)
    return forecast, climate


def log_mvn_probability(cov, lower, upper, int points=MVN_POINTS, unsigned int seed=MVN_SEED):
    """log P(lower <= X <= upper), X ~ N(0, cov), each range bounded on one
    side only (the other bound infinite), as :func:`period_log_likelihoods`
    integrates censored cells."""
    c_ = np.ascontiguousarray(cov, dtype=np.float64)
    if c_.ndim != 2 or c_.shape[0] != c_.shape[1]:
        raise ValueError(f"cov must be square, got shape {c_.shape}")
    cdef int m = c_.shape[0]
    cdef const double[::1] c = c_.reshape(-1)
    cdef const double[::1] lo = _doubles("lower", lower, (m,))
    cdef const double[::1] hi = _doubles("upper", upper, (m,))
    cdef double out = 0.0
    cdef exception_ptr error
    with nogil:
        error = zavc_log_mvn_probability(_dptr(c), m, _dptr(lo), _dptr(hi), points, seed, &out)
    zav_rethrow(error)
    return out


# ------------------------------------------------------------- transform fits

class TransformFit(tuple):
    """A compiled transform fit: ``(params, loc, scale, log_likelihood, evaluations)``."""
    __slots__ = ()

    def __new__(cls, params, loc, scale, log_likelihood, evaluations):
        return tuple.__new__(cls, (params, loc, scale, log_likelihood, evaluations))

    params = property(lambda self: self[0], doc="lambda, or (a, b) of log-sinh")
    loc = property(lambda self: self[1], doc="mean of the transformed values")
    scale = property(lambda self: self[2], doc="their standard deviation")
    log_likelihood = property(lambda self: self[3], doc="in data units, the Jacobian included")
    evaluations = property(lambda self: self[4], doc="profile likelihoods evaluated")

    def __repr__(self):
        return (f"TransformFit(params={self.params}, loc={self.loc!r}, scale={self.scale!r}, "
                f"log_likelihood={self.log_likelihood!r}, evaluations={self.evaluations})")


cdef CensoredCells _cells(observed, int n_left, int n_right, double left, double right) except *:
    cdef CensoredCells cells
    cdef const double[::1] obs = np.ascontiguousarray(observed, dtype=np.float64).reshape(-1)
    cdef Py_ssize_t i
    if n_left < 0 or n_right < 0:
        raise ValueError("n_left and n_right must be 0 or more")
    cells.observed.reserve(obs.shape[0])
    for i in range(obs.shape[0]):
        cells.observed.push_back(obs[i])
    cells.numLeft = n_left
    cells.numRight = n_right
    cells.left = left
    cells.right = right
    return cells


cdef TransformLikelihood* _likelihood(str family, observed, int n_left, int n_right, double left,
                                      double right) except NULL:
    cdef TransformFamily kind = transformFamily(family.encode())
    return new TransformLikelihood(kind, _cells(observed, n_left, n_right, left, right))


def fit_transform(str family, observed, int n_left=0, int n_right=0, double left=-INFINITY,
                  double right=INFINITY):
    """Censored maximum-likelihood fit of a transform's parameters.

    The likelihood of :mod:`zavmodel.transforms`: observed cells contribute
    the normal log density of ``g(x)`` plus ``log g'(x)``, ``n_left`` cells
    at the left limit ``log Phi((g(left) - loc) / scale)``, ``n_right`` at
    the right limit ``log Phi((loc - g(right)) / scale)``; maximised over
    the normal's loc and scale and over lambda in [-3, 3] (``"boxcox"``,
    ``"yeojohnson"``) or a and b of ``"logsinh"`` in the box the Python fit
    searches. The caller checks the cells (at least three observed, not all
    equal, inside the domain).

    Returns
    -------
    TransformFit
        ``params`` is ``(lmbda,)`` or ``(a, b)``.
    """
    cdef TransformLikelihood* like = _likelihood(family, observed, n_left, n_right, left, right)
    cdef TransformEstimate est
    try:
        with nogil:
            est = like.fit()
    finally:
        del like
    params = tuple(est.params[k] for k in range(est.numParams))
    return TransformFit(params, est.loc, est.scale, est.logLikelihood, est.evaluations)


def transform_profile(str family, observed, int n_left, int n_right, double left, double right,
                      theta):
    """The profile log-likelihood at search coordinates ``theta`` (lambda; or
    the log shift and log bend of log-sinh relative to the data's
    magnitude), with its analytic gradient in ``theta``.

    Returns ``(value, gradient, loc, scale, params)``.
    """
    cdef TransformLikelihood* like = _likelihood(family, observed, n_left, n_right, left, right)
    cdef double t[2]
    cdef double g[2]
    cdef double p[2]
    cdef double loc, scale, value
    cdef int dim
    try:
        dim = like.dimension()
        th = np.asarray(theta, dtype=np.float64).reshape(-1)
        if th.shape[0] != dim:
            raise ValueError(f"theta of a {family!r} fit has {dim} elements, got {th.shape[0]}")
        for k in range(dim):
            t[k] = th[k]
        with nogil:
            value = like.profile(t, g, &loc, &scale)
        like.params(t, p)
        params = tuple(p[k] for k in range(2 if family == "logsinh" else 1))
    finally:
        del like
    return value, np.array([g[k] for k in range(dim)]), loc, scale, params


def transform_search_box(str family, observed, int n_left=0, int n_right=0, double left=-INFINITY,
                         double right=INFINITY):
    """The bounds ``[(low, high), ...]`` of the search coordinates."""
    cdef TransformLikelihood* like = _likelihood(family, observed, n_left, n_right, left, right)
    try:
        return [(like.lower(k), like.upper(k)) for k in range(like.dimension())]
    finally:
        del like


def transform_log_likelihood(str family, observed, int n_left, int n_right, double left,
                             double right, params, double loc, double scale):
    """The log-likelihood in data units at the transform's parameters and the normal's loc and scale."""
    cdef TransformLikelihood* like = _likelihood(family, observed, n_left, n_right, left, right)
    cdef double p[2]
    pv = np.asarray(params, dtype=np.float64).reshape(-1)
    p[0] = pv[0]
    p[1] = pv[1] if pv.shape[0] > 1 else 0.0
    try:
        return like.logLikelihood(p, loc, scale)
    finally:
        del like


# ------------------------------------------------------ normal distribution

def normal_pdf(double value):
    """The standard normal density (the chain's own function)."""
    return normalPdf(value)


def normal_cdf(double value):
    """The standard normal distribution function (the chain's own function)."""
    return normalCdf(value)


def normal_quantile(double value):
    """The standard normal quantile (the chain's own function); ValueError outside [0, 1]."""
    return normalQuantile(value)


def log_normal_cdf(double value):
    """log Phi(value), accurate far in both tails."""
    return logNormalCdf(value)
