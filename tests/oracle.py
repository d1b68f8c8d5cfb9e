"""Independent pure-Python/NumPy recomputation of the model's random streams
and of its Gibbs chain, used to pin the compiled core.

The engine is the standard 32-bit Mersenne Twister: NumPy's legacy
``RandomState(seed)`` is seeded by the same published initialisation, and
``randint(0, 2**32, dtype=uint32)`` hands out its raw outputs one per value.
On top of it sit the C++ standard library's canonical double (two outputs per
value), its uniform_real_distribution and its polar-method normal with a
cached partner, reproduced operation by operation so that single draws agree
bit for bit.  The chain itself is recomputed with NumPy; its sums and matrix
products are evaluated in a different order than in the core, so chain
results agree to rounding only.
"""

import math

import numpy as np

OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED = 1, 2, 3, 4

_TWO32 = 4294967296.0
_TWO64 = 18446744073709551616.0
_BELOW_ONE = math.nextafter(1.0, 0.0)
_UNIFORM_LOW = 1e-10
_UNIFORM_HIGH = 0.999999999


class MT19937:
    """Raw 32-bit outputs of MT19937 seeded with ``seed`` read as unsigned 32-bit."""

    def __init__(self, seed, chunk=4096):
        self._rs = np.random.RandomState(seed & 0xFFFFFFFF)
        self._chunk = chunk
        self._buf = []
        self._pos = 0

    def next(self):
        if self._pos == len(self._buf):
            self._buf = self._rs.randint(0, 2**32, size=self._chunk, dtype=np.uint32).tolist()
            self._pos = 0
        value = self._buf[self._pos]
        self._pos += 1
        return value


class Factory:
    """The model's random source: uniform, normal, MVN and Wishart draws."""

    def __init__(self, seed=5):
        self.engine = MT19937(seed)
        self._saved = None

    def canonical(self):
        u1 = self.engine.next()
        u2 = self.engine.next()
        c = (float(u1) + float(u2) * _TWO32) / _TWO64
        return _BELOW_ONE if c >= 1.0 else c

    def rand_uniform(self):
        return self.canonical() * (_UNIFORM_HIGH - _UNIFORM_LOW) + _UNIFORM_LOW

    def rand_normal(self, mean=0.0, stdev=1.0):
        if self._saved is not None:
            value, self._saved = self._saved, None
        else:
            while True:
                x = 2.0 * self.canonical() - 1.0
                y = 2.0 * self.canonical() - 1.0
                r2 = x * x + y * y
                if r2 <= 1.0 and r2 != 0.0:
                    break
            m = math.sqrt(-2.0 * math.log(r2) / r2)
            self._saved = x * m
            value = y * m
        return value * stdev + mean

    def rand_mvn(self, mu, cov):
        chol = np.linalg.cholesky(cov)
        z = np.array([self.rand_normal() for _ in range(len(mu))])
        return mu + chol @ z

    def rand_wishart(self, scale, dof, attempts=10):
        n = scale.shape[0]
        L = np.linalg.cholesky(scale)
        for _ in range(attempts):
            A = np.array([[self.rand_normal() for _ in range(dof)] for _ in range(n)]).reshape(n, dof)
            result = ((L @ A) @ A.T) @ L.T
            if np.all(np.isfinite(result)):
                try:
                    np.linalg.cholesky(result)
                    return result
                except np.linalg.LinAlgError:
                    pass
        raise RuntimeError("could not find a positive definite V. Exiting")


def normal_cdf(value):
    return (math.erf(value / 1.4142135623730951) + 1.0) * 0.5


_A = (0.886226899, -1.645349621, 0.914624893, -0.140543331)
_B = (-2.118377725, 1.442710462, -0.329097515, 0.012229801)
_C = (-1.970840454, -1.624906493, 3.429567803, 1.641345311)
_D = (3.5438892, 1.6370678)


def erfinv(y):
    if y < -1.0 or y > 1.0:
        raise ValueError("erfinv(y) argument out of range")
    if abs(y) == 1.0:
        return y * math.inf
    if y < -0.7:
        z = math.sqrt(-math.log((1.0 + y) / 2.0))
        x = -(((_C[3] * z + _C[2]) * z + _C[1]) * z + _C[0]) / ((_D[1] * z + _D[0]) * z + 1.0)
    elif y < 0.7:
        z = y * y
        x = y * (((_A[3] * z + _A[2]) * z + _A[1]) * z + _A[0]) / (
            (((_B[3] * z + _B[2]) * z + _B[1]) * z + _B[0]) * z + 1.0)
    else:
        z = math.sqrt(-math.log((1.0 - y) / 2.0))
        x = (((_C[3] * z + _C[2]) * z + _C[1]) * z + _C[0]) / ((_D[1] * z + _D[0]) * z + 1.0)
    for _ in range(2):
        x = x - (math.erf(x) - y) / (1.1283791670955126 * math.exp(-x * x))
    return x


def normal_quantile(p):
    return erfinv(p + p - 1.0) * 1.4142135623730951


def impute_left(factory, mean, stdev, censor):
    u = factory.rand_uniform()
    p = normal_cdf((censor - mean) / stdev) * u
    if p < 1e-6:
        return censor
    return mean + stdev * normal_quantile(p)


def impute_right(factory, mean, stdev, censor):
    u = factory.rand_uniform()
    p = u * (1.0 - normal_cdf((censor - mean) / stdev))
    if p < 1e-6:
        return censor
    return mean + stdev * normal_quantile(1.0 - p)


class SeededOrder:
    """The visit orders of ``PyZAV(..., order_seed=seed)``: each sweep shuffles
    the previous order in place by Fisher-Yates, drawing j in 0..i from the
    high 32 bits of SplitMix64 outputs by Lemire's multiply-and-reject."""

    _MASK = 2**64 - 1

    def __init__(self, seed):
        self.state = seed

    def next64(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & self._MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & self._MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & self._MASK
        return z ^ (z >> 31)

    def below(self, bound):
        product = (self.next64() >> 32) * bound
        if product % 2**32 < bound:
            threshold = 2**32 % bound
            while product % 2**32 < threshold:
                product = (self.next64() >> 32) * bound
        return product >> 32

    def shuffle(self, order):
        for i in range(len(order) - 1, 0, -1):
            j = self.below(i + 1)
            order[i], order[j] = order[j], order[i]


class Chain:
    """The Gibbs chain over one flagged table (rows = variables).

    Without ``order_seed`` the visit order of the imputation sweep is fixed to
    0..n-1, so the recomputation matches the core only where the order cannot
    matter: one variable, or at most one variable with cells that are not
    observed. With it, the order is that of ``PyZAV(..., order_seed=...)``,
    and every table can be recomputed.
    """

    def __init__(self, seed, order_seed=None):
        self.factory = Factory(seed)
        self.orders = None if order_seed is None else SeededOrder(order_seed)
        self.order = None

    def _conditional(self, V, mu, z_col, j):
        others = [i for i in range(len(mu)) if i != j]
        if not others:
            return mu[j]
        row = V[j, others] @ np.linalg.inv(V[np.ix_(others, others)])
        return mu[j] + row @ (z_col[others] - mu[others])

    def sweep(self, Z, data, flags, left, right, mu, V):
        f = self.factory
        prec = np.linalg.inv(V)
        if self.order is None:
            self.order = list(range(Z.shape[0]))
        if self.orders is not None:
            self.orders.shuffle(self.order)
        for j in self.order:
            sd = math.sqrt(1.0 / prec[j, j])
            for k in range(Z.shape[1]):
                flag = flags[j, k]
                if flag == OBSERVED:
                    Z[j, k] = data[j, k]
                    continue
                mean = self._conditional(V, mu, Z[:, k], j)
                if flag == LEFTCENSORED:
                    Z[j, k] = impute_left(f, mean, sd, left[j])
                elif flag == MISSING:
                    Z[j, k] = f.rand_normal(mean, sd)
                elif flag == RIGHTCENSORED:
                    Z[j, k] = impute_right(f, mean, sd, right[j])

    def sample(self, data, flags, left, right, burn_in, chain_length):
        """Returns the kept means (K, n) and covariances (K, n, n)."""
        data = np.asarray(data, dtype=float)
        n, T = data.shape
        Z = data.copy()
        for i in range(n):
            kept = flags[i] != MISSING
            Z[i, ~kept] = data[i, kept].mean()
        mus, Vs = [], []
        for it in range(chain_length):
            zbar = Z.mean(axis=1)
            D = Z - zbar[:, None]
            S = D @ D.T
            V = np.linalg.inv(self.factory.rand_wishart(np.linalg.inv(S), T - 1))
            mu = self.factory.rand_mvn(zbar, V / T)
            self.sweep(Z, data, flags, left, right, mu, V)
            if it >= burn_in:
                mus.append(mu)
                Vs.append(V)
        self.mus, self.Vs = mus, Vs
        return np.array(mus).reshape(-1, n), np.array(Vs).reshape(-1, n, n)

    def forecast(self, predictors, pcm, left, right, burn_in):
        """Forecast members from the kept samples of the last `sample` call."""
        data = np.asarray(predictors, dtype=float).reshape(-1, 1)
        flags = np.asarray(pcm).reshape(-1, 1)
        Z = data.copy()
        missing = flags[:, 0] == MISSING
        Z[missing, 0] = self.mus[0][missing]
        members = []
        for i, (mu, V) in enumerate(zip(self.mus, self.Vs)):
            self.sweep(Z, data, flags, left, right, mu, V)
            if i >= burn_in:
                members.append(Z[:, 0].copy())
        return np.array(members).reshape(-1, data.shape[0])


def pack_upper(V):
    """Packs the upper triangle of each covariance, row by row from the diagonal."""
    n = V.shape[-1]
    rows, cols = np.triu_indices(n)
    return V[..., rows, cols]


def climatology(mu, cov, noise):
    """Unconditional draws ``mu[k] + L_k @ noise[k]`` with LAPACK's Cholesky
    factors L_k of the covariances (what FittedModel drew before the core did)."""
    return mu + np.einsum("kij,kj->ki", np.linalg.cholesky(cov), noise)


def log_density(mu, cov, values, flags, left, right, v, g):
    """The log predictive density of each case's value of variable ``v``
    given the variables ``g``, averaged over the samples (mu, cov): the
    conditional normal of every sample from the solve of the (g, g) block,
    log Phi at a censored value, NaN where ``v`` is missing."""
    from scipy.special import log_ndtr, logsumexp

    g = list(g)
    s = len(mu)
    if g:
        weights = np.linalg.solve(cov[:, g][:, :, g], cov[:, g, v][..., None])[..., 0]
    else:
        weights = np.zeros((s, 0))
    sd = np.sqrt(cov[:, v, v] - np.einsum("sm,sm->s", weights, cov[:, g, v]))
    mean = mu[:, v][:, None] + weights @ values[g] - np.einsum("sm,sm->s", weights, mu[:, g])[:, None]
    terms = np.where(flags == OBSERVED, -0.5 * ((values[v] - mean) / sd[:, None]) ** 2
                     - np.log(sd)[:, None] - 0.5 * math.log(2 * math.pi), np.nan)
    terms = np.where(flags == LEFTCENSORED, log_ndtr((left - mean) / sd[:, None]), terms)
    terms = np.where(flags == RIGHTCENSORED, log_ndtr((mean - right) / sd[:, None]), terms)
    out = logsumexp(terms, axis=0) - math.log(s)
    out[flags == MISSING] = np.nan
    return out
