"""The scales on which variables are taken as normal, fitted under the censoring."""

from zavmodel.transforms._maps import (
    BoxCox,
    Log,
    LogSinh,
    NoTransform,
    Transform,
    TransformFit,
    YeoJohnson,
    fit_transform,
    resolve_transform,
    transform_with_limits,
)

__all__ = [
    "Transform",
    "NoTransform",
    "Log",
    "BoxCox",
    "YeoJohnson",
    "LogSinh",
    "TransformFit",
    "resolve_transform",
    "fit_transform",
    "transform_with_limits",
]
