# C++ declarations of the flat-array interface that PyZAV drives.

from libc.stdint cimport uint32_t
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.vector cimport vector

cdef extern from "<ostream>" namespace "std":
    cdef cppclass ostream:
        pass

cdef extern from "Output.h" namespace "zav":
    ctypedef enum SinkMode "zav::OutputSink::Mode":
        SINK_STDOUT "zav::OutputSink::STDOUT"
        SINK_DISCARD "zav::OutputSink::DISCARD"
        SINK_BUFFER "zav::OutputSink::BUFFER"
    cdef cppclass OutputSink:
        OutputSink()
        void setMode(SinkMode mode)
        ostream* stream()
        vector[string] takeLines() except +

cdef extern from "Progress.h" namespace "zav":
    ctypedef cbool (*ProgressHook)(void* context, long long done, long long total) noexcept nogil

cdef extern from "ZavWrapper.h" namespace "zav":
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
