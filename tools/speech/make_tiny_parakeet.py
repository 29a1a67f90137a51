#!/usr/bin/python3
"""Makes a tiny Parakeet-TDT model in the hub file format (config.json + model.safetensors).

Tensor names are NeMo's state-dict names after the MLX conversion: Conv2d weights OHWI, Conv1d
weights OKI, LSTM weights as lstm.{n}.Wx / .Wh with the two biases summed into lstm.{n}.bias.
Widths are small and weights random, so a test can make one in a fraction of a second.

usage: make_tiny_parakeet.py OUT_DIR [--variant v2|v3] [--seed N] [--dtype F32|F16|BF16]
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import safetensors_io  # noqa: E402

VOCABULARIES = {
    # English-like: word starts, continuations, punctuation and a contraction.
    "v2": ["<unk>", "▁the", "▁cat", "s", "▁sat", ".", ",", "▁on", "'s", "▁mat", "▁a", "ing", "?"],
    # Multilingual-like: control pieces, accented letters, inverted and CJK-free punctuation.
    "v3": ["<unk>", "<|pnc|>", "<pad>", "▁el", "▁gato", "é", "▁niño", "¿", "?", "▁über", "s", ".", "▁la",
           ",", "ñ", "▁–", "«", "»"],
}

VARIANTS = {
    # v2-like: biases everywhere, x-scaling on, two LSTM layers.
    "v2": dict(n_mels=16, d_model=32, heads=4, layers=2, channels=8, kernel=9, pred=16, pred_layers=2,
               joint=16, use_bias=True, xscaling=True, ff=4),
    # v3-like: no biases, no x-scaling, one LSTM layer, a wider joint output.
    "v3": dict(n_mels=16, d_model=24, heads=2, layers=3, channels=4, kernel=5, pred=12, pred_layers=1,
               joint=20, use_bias=False, xscaling=False, ff=2),
}


def make(out_dir, variant="v2", seed=0, dtype="F32", local=False):
    p = VARIANTS[variant]
    vocab = VOCABULARIES[variant]
    durations = [0, 1, 2, 3, 4]
    rng = np.random.default_rng(seed)

    def rand(*shape, scale=None):
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
        s = scale if scale is not None else 1.0 / np.sqrt(fan_in)
        return (rng.standard_normal(shape) * s).astype(np.float32)

    V, D, C, K = len(vocab), p["d_model"], p["channels"], p["kernel"]
    H, P, J = p["heads"], p["pred"], p["joint"]
    F3 = p["n_mels"]
    for _ in range(3):
        F3 = (F3 - 1) // 2 + 1
    w = {}  # PyTorch layouts first
    pre = "encoder.pre_encode."
    w[pre + "conv.0.weight"], w[pre + "conv.0.bias"] = rand(C, 1, 3, 3, scale=0.5), rand(C, scale=0.1)
    for dw, pw in ((2, 3), (5, 6)):
        w[pre + f"conv.{dw}.weight"], w[pre + f"conv.{dw}.bias"] = rand(C, 1, 3, 3, scale=0.5), rand(C, scale=0.1)
        w[pre + f"conv.{pw}.weight"], w[pre + f"conv.{pw}.bias"] = rand(C, C, 1, 1), rand(C, scale=0.1)
    w[pre + "out.weight"], w[pre + "out.bias"] = rand(D, C * F3), rand(D, scale=0.1)

    def maybe_bias(name, n):
        if p["use_bias"]:
            w[name + ".bias"] = rand(n, scale=0.1)

    for i in range(p["layers"]):
        q = f"encoder.layers.{i}."
        for n in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            w[q + n + ".weight"] = 1 + rand(D, scale=0.1)
            w[q + n + ".bias"] = rand(D, scale=0.1)
        for ff in ("feed_forward1", "feed_forward2"):
            w[q + ff + ".linear1.weight"] = rand(p["ff"] * D, D)
            maybe_bias(q + ff + ".linear1", p["ff"] * D)
            w[q + ff + ".linear2.weight"] = rand(D, p["ff"] * D)
            maybe_bias(q + ff + ".linear2", D)
        for n in ("linear_q", "linear_k", "linear_v", "linear_out"):
            w[q + "self_attn." + n + ".weight"] = rand(D, D)
            maybe_bias(q + "self_attn." + n, D)
        w[q + "self_attn.linear_pos.weight"] = rand(D, D)
        w[q + "self_attn.pos_bias_u"] = rand(H, D // H, scale=0.2)
        w[q + "self_attn.pos_bias_v"] = rand(H, D // H, scale=0.2)
        w[q + "conv.pointwise_conv1.weight"] = rand(2 * D, D, 1)
        maybe_bias(q + "conv.pointwise_conv1", 2 * D)
        w[q + "conv.depthwise_conv.weight"] = rand(D, 1, K)
        maybe_bias(q + "conv.depthwise_conv", D)
        w[q + "conv.pointwise_conv2.weight"] = rand(D, D, 1)
        maybe_bias(q + "conv.pointwise_conv2", D)
        w[q + "conv.batch_norm.weight"] = 1 + rand(D, scale=0.1)
        w[q + "conv.batch_norm.bias"] = rand(D, scale=0.1)
        w[q + "conv.batch_norm.running_mean"] = rand(D, scale=0.1)
        w[q + "conv.batch_norm.running_var"] = (0.5 + rng.random(D)).astype(np.float32)
        w[q + "conv.batch_norm.num_batches_tracked"] = np.array([7.0], np.float32)  # NeMo leaves it in

    embed = rand(V + 1, P, scale=0.5)
    embed[V] = 0  # the blank is the padding row
    w["decoder.prediction.embed.weight"] = embed
    for i in range(p["pred_layers"]):
        q = f"decoder.prediction.dec_rnn.lstm.{i}."
        w[q + "Wx"], w[q + "Wh"], w[q + "bias"] = rand(4 * P, P), rand(4 * P, P), rand(4 * P, scale=0.1)
    # Larger joint weights, so that the random model emits varied tokens and durations.
    w["joint.enc.weight"], w["joint.enc.bias"] = rand(J, D, scale=4 / np.sqrt(D)), rand(J, scale=0.1)
    w["joint.pred.weight"], w["joint.pred.bias"] = rand(J, P), rand(J, scale=0.1)
    w["joint.joint_net.2.weight"] = rand(V + 1 + len(durations), J, scale=3 / np.sqrt(J))
    w["joint.joint_net.2.bias"] = rand(V + 1 + len(durations), scale=0.3)

    if local:
        # Decisions that rest on a short stretch of the audio, as a trained model's mostly do: no
        # attention output and a joint that does not listen to the prediction network. A random
        # model of full context changes every word with any change of context.
        for i in range(p["layers"]):
            w[f"encoder.layers.{i}.self_attn.linear_out.weight"][:] = 0
        w["joint.pred.weight"][:] = 0

    stored = {}
    for name, a in w.items():
        if "conv" in name and a.ndim == 4:
            a = a.transpose(0, 2, 3, 1)
        elif "conv" in name and a.ndim == 3:
            a = a.transpose(0, 2, 1)
        stored[name] = np.ascontiguousarray(a)

    config = {
        "target": "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel",
        "model_defaults": {"enc_hidden": D, "pred_hidden": P, "joint_hidden": J, "tdt_durations": durations},
        "preprocessor": {"sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025,
                         "window_stride": 0.01, "window": "hann", "features": p["n_mels"], "n_fft": 512,
                         "log": True, "frame_splicing": 1, "dither": 1e-05, "pad_to": 0, "pad_value": 0.0},
        "encoder": {"feat_in": p["n_mels"], "feat_out": -1, "n_layers": p["layers"], "d_model": D,
                    "use_bias": p["use_bias"], "subsampling": "dw_striding", "subsampling_factor": 8,
                    "subsampling_conv_channels": C, "causal_downsampling": False,
                    "ff_expansion_factor": p["ff"], "self_attention_model": "rel_pos", "n_heads": H,
                    "att_context_size": [-1, -1], "xscaling": p["xscaling"], "untie_biases": True,
                    "pos_emb_max_len": 5000, "conv_kernel_size": K, "conv_norm_type": "batch_norm",
                    "conv_context_size": None},
        "decoder": {"blank_as_pad": True, "vocab_size": V,
                    "prednet": {"pred_hidden": P, "pred_rnn_layers": p["pred_layers"]}},
        "joint": {"num_classes": V, "vocabulary": vocab, "num_extra_outputs": len(durations),
                  "jointnet": {"joint_hidden": J, "activation": "relu", "encoder_hidden": D, "pred_hidden": P}},
        "decoding": {"strategy": "greedy_batch", "model_type": "tdt", "durations": durations,
                     "greedy": {"max_symbols": 10}},
    }
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=1, ensure_ascii=False)
    safetensors_io.write(os.path.join(out_dir, "model.safetensors"), stored, dtype, {"format": "mlx"})


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--variant", default="v2", choices=sorted(VARIANTS))
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--dtype", default="F32", choices=["F32", "F16", "BF16"])
    ap.add_argument("--local", action="store_true", help="decisions from a short stretch of audio only")
    a = ap.parse_args()
    make(a.out_dir, a.variant, a.seed, a.dtype, a.local)
