# C++ declarations of the core's interface for the table layer (layer/Chain.h,
# layer/Predictive.h, layer/TransformFit.h, engine/Normal.h), apart from the
# bindings in _core.pyx; the declarations both bindings share are _common.pxd.

from libc.stdint cimport uint32_t
from libcpp cimport bool as cbool
from libcpp.string cimport string
from libcpp.vector cimport vector

from ._common cimport ProgressHook, ostream

cdef extern from "layer/Chain.h" namespace "zav":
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

cdef extern from "layer/TransformFit.h" namespace "zav":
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

cdef extern from "engine/Normal.h" namespace "zav":
    double normalPdf(double value) nogil
    double normalCdf(double value) nogil
    double normalQuantile(double value) except + nogil
    double logNormalCdf(double value) nogil
