#!/usr/bin/python3
# Writes the expected distances of distance_test.cpp (run by hand with python3-numpy; the build
# never runs it). Each case: the two vectors' texts, then cos, l2, -dot, jaccard (nan = NULL).
import numpy as np

rng = np.random.default_rng(57)

def text(v):
    return "[" + ",".join(repr(float(x)) for x in v) + "]"

def dense(a, b):
    a = a.astype(np.float64); b = b.astype(np.float64)
    na, nb = np.dot(a, a), np.dot(b, b)
    cos = 0.0 if na == 0 and nb == 0 else (1.0 if np.dot(a, b) == 0 else max(0.0, 1 - np.dot(a, b) / np.sqrt(na * nb)))
    hi = np.maximum(a, b).sum()
    jac = float("nan") if len(a) == 0 or hi == 0 else 1 - np.minimum(a, b).sum() / hi
    return cos, np.sqrt(((a - b) ** 2).sum()), -np.dot(a, b), jac

def f8(v):
    v = np.asarray(v, dtype=np.float32)
    mn, mx = v.min(), v.max()
    scale = np.float32((mx - mn) / np.float32(255))
    if scale == 0:
        q = np.zeros(len(v), dtype=np.uint8)
    else:
        t = (v - mn) / scale + np.float32(0.5)
        q = np.clip(np.trunc(t), 0, 255).astype(np.uint8)
    return q, np.float64(scale), np.float64(mn)

def emit(kind, a, b, vals):
    print('    {%s, "%s", "%s", %s},' % (kind, text(a), text(b), ", ".join("NAN" if np.isnan(x) else repr(float(x)) for x in vals)))

for n in (1, 3, 8, 17, 64):
    a = rng.normal(size=n).astype(np.float32); b = rng.normal(size=n).astype(np.float32)
    emit("VectorType::Float32Dense", a, b, dense(a, b))
    a64 = rng.normal(size=n); b64 = rng.normal(size=n)
    emit("VectorType::Float64Dense", a64, b64, dense(a64, b64))
    # sparse: about half the elements zero
    sa = np.where(rng.random(n) < 0.5, 0, rng.normal(size=n)).astype(np.float32)
    sb = np.where(rng.random(n) < 0.5, 0, rng.normal(size=n)).astype(np.float32)
    c, l, d, j = dense(sa, sb)
    if not sa.any() or not sb.any():
        c = float("nan")
    emit("VectorType::Float32Sparse", sa, sb, (c, l, d, j))
    # 1-bit: bits of x > 0
    ba, bb = a > 0, b > 0
    h = int((ba != bb).sum()); both = int((ba & bb).sum()); either = int((ba | bb).sum())
    emit("VectorType::Float1Bit", a, b, (h, float("nan"), -(n - 2 * h), float("nan") if either == 0 else 1 - both / either))
    # 8-bit: decoded elements in f64
    qa, sca, sha = f8(a); qb, scb, shb = f8(b)
    xa = sca * qa.astype(np.float64) + sha; xb = scb * qb.astype(np.float64) + shb
    dot = np.dot(xa, xb)
    cos = 1 - dot / np.sqrt(np.dot(xa, xa) * np.dot(xb, xb))
    hi = np.maximum(xa, xb).sum()
    emit("VectorType::Float8", a, b, (cos, np.sqrt(((xa - xb) ** 2).sum()), -dot, float("nan") if hi == 0 else 1 - np.minimum(xa, xb).sum() / hi))
