# C++ declarations of the flat-array interface that PyZAV drives.

cdef extern from "ZavWrapper.h" namespace "zav":
    cdef cppclass ZavWrapper:
        ZavWrapper() except +
        ZavWrapper(int numVars, int burnIn, int chainLength, int randomSeed) except +
        int sampleParamsAndForecast(double* obs, int* cm, int nobs, double* predictors,
                                    int* predictorFlags, double* leftCensorThresholds,
                                    double* rightCensorThresholds, double* muParameters,
                                    double* covarianceParameters, double* forecasts) except +
        int sampleParams(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                         double* rightCensorThresholds, double* muParameters,
                         double* covarianceParameters) except +
        int forecast(double* predictors, int* predictorFlags, double* leftCensorThresholds,
                     double* rightCensorThresholds, double* forecasts) except +
        int calcDensitiesOnePredictand(double* obs, int* flags, int nobs,
                                       double* leftCensorThresholds,
                                       double* rightCensorThresholds, int pos,
                                       double* logDensities) except +
        int genClimatology(double* climatologies) except +
