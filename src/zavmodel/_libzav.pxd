# C++ declarations of the core's interface for the table layer (Chain.h,
# Predictive.h, TransformFit.h, Normal.h), apart from the bindings in _core.pyx.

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

cdef extern from "Chain.h" namespace "zav":
    cdef cppclass ChainSettings:
        int numVars
        int burnIn
        int chainLength
        int randomSeed
        cbool hasOrderSeed
        uint32_t orderSeed
        ostream* out
        ProgressHook hook
        void* context

    cdef cppclass Chain:
        Chain(const ChainSettings& settings) except +
        int numVars() const
        int keptSamples() const
        cbool sampled() const

cdef extern from "TransformFit.h" namespace "zav":
    cdef enum class TransformFamily "zav::TransformFamily":
        BOXCOX "zav::TransformFamily::BOXCOX"
        YEOJOHNSON "zav::TransformFamily::YEOJOHNSON"
        LOGSINH "zav::TransformFamily::LOGSINH"

    cdef cppclass CensoredCells:
        vector[double] observed
        int numLeft
        int numRight
        double left
        double right

    cdef cppclass TransformEstimate:
        double params[2]
        int numParams
        double loc
        double scale
        double logLikelihood
        int evaluations

    cdef cppclass TransformLikelihood:
        TransformLikelihood(TransformFamily family, CensoredCells cells) except +
        int dimension() const
        double lower(int k) const
        double upper(int k) const
        void params(const double* theta, double* out) const
        double profile(const double* theta, double* gradient, double* loc, double* scale) nogil const
        double logLikelihood(const double* params, double loc, double scale) nogil const
        TransformEstimate fit() nogil const

    TransformFamily transformFamily(const string& name) except +

cdef extern from "Normal.h" namespace "zav":
    double normalPdf(double value) nogil
    double normalCdf(double value) nogil
    double normalQuantile(double value) except + nogil
    double logNormalCdf(double value) nogil
