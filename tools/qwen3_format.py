"""Shared pieces of the tiny-model maker and the numpy reference: the safetensors layout,
bfloat16 conversion and the affine 4-bit quantiser, written from the file formats alone."""

import json
import struct

import numpy as np

GROUP = 64

DTYPES = {"U32": np.uint32, "BF16": np.uint16, "F16": np.float16, "F32": np.float32}


def to_bf16(a):
    u = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    u = (u + 0x7FFF + ((u >> 16) & 1)) >> 16  # round to nearest even
    return u.astype(np.uint16)


def from_bf16(u):
    return (np.asarray(u, dtype=np.uint32) << 16).view(np.float32)


def quantize(w, scale_dtype="BF16"):
    """Affine 4-bit per group of 64 inputs; returns packed U32 words, scales and biases."""
    n, k = w.shape
    g = w.reshape(n, k // GROUP, GROUP).astype(np.float32)
    wmax = g.max(-1, keepdims=True)
    wmin = g.min(-1, keepdims=True)
    use_min = np.abs(wmin) > np.abs(wmax)
    scales = np.maximum((wmax - wmin) / 15.0, 1e-7)
    scales = np.where(use_min, scales, -scales)
    edge = np.where(use_min, wmin, wmax)
    q0 = np.round(edge / scales)
    scales = np.where(q0 != 0, edge / np.where(q0 != 0, q0, 1), scales)
    biases = np.where(q0 == 0, 0, edge)
    if scale_dtype == "BF16":
        s_stored, b_stored = to_bf16(scales), to_bf16(biases)
        s_used, b_used = from_bf16(s_stored), from_bf16(b_stored)
    elif scale_dtype == "F16":
        s_stored, b_stored = scales.astype(np.float16), biases.astype(np.float16)
        s_used, b_used = s_stored.astype(np.float32), b_stored.astype(np.float32)
    else:
        s_stored, b_stored = scales.astype(np.float32), biases.astype(np.float32)
        s_used, b_used = s_stored, b_stored
    q = np.clip(np.round((g - b_used) / s_used), 0, 15).astype(np.uint32).reshape(n, k)
    packed = np.zeros((n, k // 8), np.uint32)
    for j in range(8):
        packed |= q[:, j::8] << (4 * j)
    return packed, s_stored.reshape(n, k // GROUP), b_stored.reshape(n, k // GROUP)


def dequantize(packed, scales, biases):
    n, c = packed.shape
    k = c * 8
    q = np.zeros((n, k), np.float64)
    for j in range(8):
        q[:, j::8] = (packed >> (4 * j)) & 15
    s = to_float(scales)
    b = to_float(biases)
    return (q.reshape(n, k // GROUP, GROUP) * s[..., None] + b[..., None]).reshape(n, k)


def to_float(a):
    if a.dtype == np.uint16:
        return from_bf16(a).astype(np.float64)
    return a.astype(np.float64)


def save_safetensors(path, tensors, metadata, pad=0):
    """tensors: name -> (dtype name, array). pad adds spaces to the header (alignment tests)."""
    header = {"__metadata__": metadata}
    offset = 0
    blobs = []
    for name in sorted(tensors):
        dtype, array = tensors[name]
        blob = np.ascontiguousarray(array).tobytes()
        header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [offset, offset + len(blob)]}
        offset += len(blob)
        blobs.append(blob)
    text = json.dumps(header).encode() + b" " * pad
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def load_safetensors(path):
    data = open(path, "rb").read()
    n = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        out[name] = np.frombuffer(data[base + a:base + b], DTYPES[info["dtype"]]).reshape(info["shape"])
    return out


def bytes_to_unicode():
    """GPT-2's byte-to-character table, in its own order (not byte order)."""
    bs = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = list(bs)
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return list(zip(bs, [chr(c) for c in cs]))
