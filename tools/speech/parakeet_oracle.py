#!/usr/bin/python3
"""Numpy reference of Parakeet-TDT recognition, the oracle of the C++ runtime's tests.

Written from NeMo's inference path, in numpy's own idiom rather than the runtime's loops: the
STFT with numpy's FFT in float64, the attention's relative shift with NeMo's pad-and-reshape
trick, convolutions as sums of shifted slices, the LSTM over the whole gate vector.

usage:
  parakeet_oracle.py features CONFIG.json AUDIO.f32 OUT.json   # features only (any config)
  parakeet_oracle.py run MODEL_DIR AUDIO.f32 OUT.json           # everything
AUDIO.f32 holds little-endian float32 samples at 16 kHz.
"""
import json
import math
import os
import sys
import unicodedata

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import safetensors_io  # noqa: E402

F32 = np.float32


# ---------------------------------------------------------------- features
def slaney_hz_to_mel(f):
    f = np.asarray(f, np.float64)
    log_part = 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) * 27.0 / np.log(6.4)
    return np.where(f >= 1000.0, log_part, f * 3.0 / 200.0)


def slaney_mel_to_hz(m):
    m = np.asarray(m, np.float64)
    return np.where(m >= 15.0, 1000.0 * np.exp((m - 15.0) * np.log(6.4) / 27.0), m * 200.0 / 3.0)


def mel_filterbank(sr, n_fft, n_mels):
    freqs = np.arange(n_fft // 2 + 1) * (sr / n_fft)
    edges = slaney_mel_to_hz(np.linspace(slaney_hz_to_mel(0.0), slaney_hz_to_mel(sr / 2), n_mels + 2))
    fb = np.zeros((n_mels, len(freqs)))
    for i in range(n_mels):
        lo, mid, hi = edges[i], edges[i + 1], edges[i + 2]
        rising = (freqs - lo) / (mid - lo)
        falling = (hi - freqs) / (hi - mid)
        fb[i] = np.clip(np.minimum(rising, falling), 0, None) * (2.0 / (hi - lo))
    return fb.astype(F32)


def features(pre, x):
    x = np.asarray(x, F32)
    sr, n_fft = pre["sample_rate"], pre.get("n_fft") or 512
    hop = int(round(pre["window_stride"] * sr))
    win = int(round(pre["window_size"] * sr))
    n_mels = pre["features"]
    n = len(x)
    n_valid = n // hop
    if n_valid < 2:
        return np.zeros((0, n_mels), F32)
    preemph = F32(pre.get("preemph", 0.97))
    y = x.copy()
    y[1:] = x[1:] - preemph * x[:-1]
    y = np.pad(y, (n_fft // 2, n_fft // 2))
    window = np.zeros(n_fft, F32)
    left = (n_fft - win) // 2
    window[left:left + win] = np.hanning(win).astype(F32)  # symmetric, as hann_window(periodic=False)
    idx = np.arange(n_valid)[:, None] * hop + np.arange(n_fft)[None, :]
    frames = (y[idx] * window).astype(np.float64)
    spectrum = np.fft.rfft(frames, axis=1)
    power = np.abs(spectrum).astype(F32) ** 2
    mel = power @ mel_filterbank(sr, n_fft, n_mels).T
    logmel = np.log(mel + F32(pre.get("log_zero_guard_value", 2.0 ** -24))).astype(np.float64)
    mean = logmel.mean(axis=0)
    std = logmel.std(axis=0, ddof=1) + 1e-5
    return ((logmel - mean) / std).astype(F32)


# ---------------------------------------------------------------- encoder
def conv_s2(x, w, b, depthwise):
    """x [Cin, T, F]; w stored OHWI [Cout, 3, 3, Cin or 1]; stride 2, padding 1."""
    cin, t, f = x.shape
    to, fo = (t - 1) // 2 + 1, (f - 1) // 2 + 1
    xp = np.zeros((cin, 2 * to + 2, 2 * fo + 2), F32)
    xp[:, 1:t + 1, 1:f + 1] = x
    out = np.broadcast_to(b[:, None, None], (w.shape[0], to, fo)).astype(F32)
    for dt in range(3):
        for df in range(3):
            s = xp[:, dt:dt + 2 * to:2, df:df + 2 * fo:2]
            if depthwise:
                out = out + s * w[:, dt, df, 0][:, None, None]
            else:
                out = out + np.tensordot(w[:, dt, df, :], s, axes=(1, 0))
    return out


def layer_norm(x, w, b):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * w + b


def swish(x):
    return x * (1.0 / (1.0 + np.exp(-x)))


def rel_shift(x):
    """NeMo's rel_shift: x [H, T, 2T-1] -> [H, T, 2T-1] by padding a zero column and re-folding."""
    h, t, p = x.shape
    x = np.pad(x, ((0, 0), (0, 0), (1, 0)))
    x = x.reshape(h, p + 1, t)[:, 1:].reshape(h, t, p)
    return x


def encoder(W, enc, feats):
    D, H = enc["d_model"], enc["n_heads"]
    dk = D // H
    ker = enc["conv_kernel_size"]

    def lin(x, name):
        y = x @ W[name + ".weight"].reshape(W[name + ".weight"].shape[0], -1).T
        return y + W[name + ".bias"] if name + ".bias" in W else y

    pre = "encoder.pre_encode."
    x = np.maximum(conv_s2(feats[None], W[pre + "conv.0.weight"], W[pre + "conv.0.bias"], False), 0)
    stages = int(round(math.log2(enc["subsampling_factor"])))
    for s in range(1, stages):
        dw, pw = 2 + 3 * (s - 1), 3 + 3 * (s - 1)
        x = conv_s2(x, W[pre + f"conv.{dw}.weight"], W[pre + f"conv.{dw}.bias"], True)
        x = np.tensordot(W[pre + f"conv.{pw}.weight"][:, 0, 0, :], x, axes=(1, 0)) + W[pre + f"conv.{pw}.bias"][:, None, None]
        x = np.maximum(x, 0)
    c, t, f = x.shape
    x = lin(np.transpose(x, (1, 0, 2)).reshape(t, c * f), pre + "out")
    if enc.get("xscaling", True):
        x = x * math.sqrt(D)
    T = t
    # Positions T-1 ... -(T-1), NeMo's create_pe in float32.
    positions = np.arange(T - 1, -T, -1, dtype=F32)[:, None]
    div = np.exp(np.arange(0, D, 2, dtype=F32) * F32(-(math.log(10000.0) / D)))
    pe = np.zeros((2 * T - 1, D), F32)
    pe[:, 0::2] = np.sin(positions * div)
    pe[:, 1::2] = np.cos(positions * div)
    for i in range(enc["n_layers"]):
        q = f"encoder.layers.{i}."
        ln = lambda z, n: layer_norm(z, W[q + n + ".weight"], W[q + n + ".bias"])  # noqa: E731
        ff = lambda z, n: lin(swish(lin(z, q + n + ".linear1")), q + n + ".linear2")  # noqa: E731
        x = x + 0.5 * ff(ln(x, "norm_feed_forward1"), "feed_forward1")

        z = ln(x, "norm_self_att")
        a = q + "self_attn."
        Q = lin(z, a + "linear_q").reshape(T, H, dk).transpose(1, 0, 2)
        Kt = lin(z, a + "linear_k").reshape(T, H, dk).transpose(1, 0, 2)
        Vt = lin(z, a + "linear_v").reshape(T, H, dk).transpose(1, 0, 2)
        Pt = (pe @ W[a + "linear_pos.weight"].T).reshape(2 * T - 1, H, dk).transpose(1, 0, 2)
        ac = (Q + W[a + "pos_bias_u"][:, None, :]) @ Kt.transpose(0, 2, 1)
        bd = rel_shift((Q + W[a + "pos_bias_v"][:, None, :]) @ Pt.transpose(0, 2, 1))[:, :, :T]
        scores = (ac + bd) / math.sqrt(dk)
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        scores = scores / scores.sum(-1, keepdims=True)
        x = x + lin((scores @ Vt).transpose(1, 0, 2).reshape(T, D), a + "linear_out")

        z = ln(x, "norm_conv")
        cv = q + "conv."
        z = lin(z, cv + "pointwise_conv1")
        z = z[:, :D] / (1.0 + np.exp(-z[:, D:]))
        kern = W[cv + "depthwise_conv.weight"][:, :, 0]  # [D, K]
        half = (ker - 1) // 2
        zp = np.concatenate([np.zeros((half, D), F32), z, np.zeros((half, D), F32)])
        z = np.zeros((T, D), F32)
        for k in range(ker):
            z = z + zp[k:k + T] * kern[:, k]
        if cv + "depthwise_conv.bias" in W:
            z = z + W[cv + "depthwise_conv.bias"]
        bn = cv + "batch_norm."
        z = (z - W[bn + "running_mean"]) / np.sqrt(W[bn + "running_var"] + 1e-5) * W[bn + "weight"] + W[bn + "bias"]
        x = x + lin(swish(z), cv + "pointwise_conv2")

        x = x + 0.5 * ff(ln(x, "norm_feed_forward2"), "feed_forward2")
        x = ln(x, "norm_out")
    return x.astype(F32)


# ---------------------------------------------------------------- decoding
def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def decode(W, cfg, enc_out):
    V = cfg["decoder"]["vocab_size"]
    layers = cfg["decoder"]["prednet"]["pred_rnn_layers"]
    hidden = cfg["decoder"]["prednet"]["pred_hidden"]
    durations = cfg["decoding"]["durations"]
    max_symbols = cfg["decoding"].get("greedy", {}).get("max_symbols", 10)
    f = enc_out @ W["joint.enc.weight"].T + W["joint.enc.bias"]
    h = np.zeros((layers, hidden), F32)
    c = np.zeros((layers, hidden), F32)

    def step(x):
        for n in range(layers):
            pre = f"decoder.prediction.dec_rnn.lstm.{n}."
            gates = W[pre + "Wx"] @ x + W[pre + "Wh"] @ h[n] + W[pre + "bias"]
            gi, gf, gg, go = np.split(gates, 4)
            c[n] = sigmoid(gf) * c[n] + sigmoid(gi) * np.tanh(gg)
            h[n] = sigmoid(go) * np.tanh(c[n])
            x = h[n]
        return W["joint.pred.weight"] @ x + W["joint.pred.bias"]

    g = step(np.zeros(hidden, F32))
    tokens, t, same, margin = [], 0, 0, float("inf")
    while t < len(f):
        logits = W["joint.joint_net.2.weight"] @ np.maximum(f[t] + g, 0) + W["joint.joint_net.2.bias"]
        tok, dur = logits[:V + 1], logits[V + 1:]
        for part in (tok, dur):
            top = np.sort(part)[-2:]
            margin = min(margin, float(top[1] - top[0]))
        k, d = int(np.argmax(tok)), durations[int(np.argmax(dur))]
        if k == V:
            t += max(d, 1)
            same = 0
            continue
        tokens.append((k, t, d))
        g = step(W["decoder.prediction.embed.weight"][k])
        if d > 0:
            t += d
            same = 0
        else:
            same += 1
            if same >= max_symbols:
                t += 1
                same = 0
    return tokens, margin


# ---------------------------------------------------------------- text and words
def piece(p):
    return "" if p.startswith("<") and p.endswith(">") else p.replace("▁", " ")


def vocabulary_punctuation(vocab):
    """NeMo's extract_punctuation_from_vocab: P* characters of pieces that are not word starts or specials."""
    marks = set()
    for tok in vocab:
        if tok.startswith("▁") or tok.startswith("##") or tok.strip() == "":
            continue
        if (tok.startswith("<") and tok.endswith(">")) or (tok.startswith("[") and tok.endswith("]")):
            continue
        marks.update(ch for ch in tok if unicodedata.category(ch).startswith("P"))
    return marks


def words(cfg, tokens):
    vocab = cfg["joint"]["vocabulary"]
    marks = vocabulary_punctuation(vocab)
    frame = cfg["preprocessor"]["window_stride"] * cfg["encoder"]["subsampling_factor"]
    spans = []
    for k, t, d in tokens:
        text = piece(vocab[k])
        if text == "":
            continue  # control pieces carry no text and no timing
        start, end = t, t + d
        bare = text.strip()
        is_punct = bare in marks
        if is_punct and spans:
            start = end = spans[-1][2]
        spans.append((text, start, end, is_punct))
    out = []
    for text, start, end, is_punct in spans:
        if out and not (text.startswith(" ") and not is_punct):
            out[-1][0] += text.strip()
            out[-1][2] = end
        else:
            out.append([text.strip(), start, end])
    return [[w, s * frame, e * frame] for w, s, e in out]


def transcript(cfg, tokens):
    return "".join(piece(cfg["joint"]["vocabulary"][k]) for k, _, _ in tokens).lstrip(" ")


def main(argv):
    mode, source, audio_path, out_path = argv[1:5]
    audio = np.fromfile(audio_path, dtype="<f4")
    if mode == "features":
        cfg = json.load(open(source, encoding="utf-8"))
        feats = features(cfg["preprocessor"], audio)
        result = {"features": {"shape": list(feats.shape), "values": feats.ravel().tolist()},
                  "filterbank": mel_filterbank(cfg["preprocessor"]["sample_rate"], cfg["preprocessor"].get("n_fft") or 512,
                                               cfg["preprocessor"]["features"]).ravel().tolist()}
    else:
        cfg = json.load(open(os.path.join(source, "config.json"), encoding="utf-8"))
        W = safetensors_io.read(os.path.join(source, "model.safetensors"))
        feats = features(cfg["preprocessor"], audio)
        result = {"features": {"shape": list(feats.shape), "values": feats.ravel().tolist()}}
        if len(feats):
            enc = encoder(W, cfg["encoder"], feats)
            tokens, margin = decode(W, cfg, enc)
        else:
            enc, tokens, margin = np.zeros((0, cfg["encoder"]["d_model"]), F32), [], float("inf")
        result["encoder"] = {"shape": list(enc.shape), "values": enc.ravel().tolist()}
        result["tokens"] = [list(t) for t in tokens]
        result["min_margin"] = margin if math.isfinite(margin) else 1e9
        result["text"] = transcript(cfg, tokens)
        result["words"] = words(cfg, tokens)
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv)
