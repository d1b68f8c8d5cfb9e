# C++ declarations of the flat-array interface that PyZAV drives
# (frozen/ZavWrapper.h); the declarations both bindings share are _common.pxd.

from libc.stdint cimport uint32_t

from ._common cimport ProgressHook, ostream

cdef extern from "frozen/ZavWrapper.h" namespace "zav":
    cdef cppclass ZavWrapper:
        ZavWrapper() except +
        ZavWrapper(int numVars, int burnIn, int chainLength, int randomSeed, ostream* out) except +
        void setProgressHook(ProgressHook hook, void* context)
        void setOrderSeed(uint32_t orderSeed)
        int sampleParamsAndForecast(double* obs, int* cm, int nobs, double* predictors,
                                    int* predictorFlags, double* leftCensorThresholds,
                                    double* rightCensorThresholds, double* muParameters,
                                    double* covarianceParameters, double* forecasts) except + nogil
        int sampleParams(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                         double* rightCensorThresholds, double* muParameters,
                         double* covarianceParameters) except + nogil
        int forecast(double* predictors, int* predictorFlags, double* leftCensorThresholds,
                     double* rightCensorThresholds, double* forecasts) except + nogil
        int calcDensitiesOnePredictand(double* obs, int* flags, int nobs,
                                       double* leftCensorThresholds,
                                       double* rightCensorThresholds, int pos,
                                       double* logDensities) except + nogil
        int genClimatology(double* climatologies) except + nogil
