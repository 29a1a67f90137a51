#!/usr/bin/python3
"""An independent float64 reference of a Qwen3 model folder in the MLX 4-bit format, for the
runtime's tests.

  ref_qwen3.py forward MODEL TOKENS            logits of every position (JSON)
  ref_qwen3.py greedy MODEL TOKENS STEPS       greedy continuation with each step's top-2 margin
  ref_qwen3.py encode MODEL < strings.json     token ids of each string (own byte-level BPE)
TOKENS is a comma-separated id list.
"""

import json
import os
import sys
import unicodedata

import numpy as np
import regex

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qwen3_format import bytes_to_unicode, dequantize, load_safetensors, to_float  # noqa: E402


class Model:
    def __init__(self, folder):
        self.cfg = json.load(open(os.path.join(folder, "config.json")))
        self.w = load_safetensors(os.path.join(folder, "model.safetensors"))

    def mat(self, name):
        return dequantize(self.w[name + ".weight"], self.w[name + ".scales"], self.w[name + ".biases"])

    def vec(self, name):
        return to_float(self.w[name + ".weight"])

    def forward(self, tokens, cache):
        c = self.cfg
        H, KV, HD, eps = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"], c["rms_norm_eps"]
        theta = c["rope_theta"]
        offset = cache[0][0].shape[1]
        L = len(tokens)
        pos = np.arange(offset, offset + L, dtype=np.float64)
        E = self.mat("model.embed_tokens")

        def rms(x, w):
            return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w

        def rope(x):
            half = HD // 2
            inv = np.exp(-np.arange(half) * np.log(theta) / half)
            ang = pos[:, None] * inv[None, :]
            cos, sin = np.cos(ang), np.sin(ang)
            a, b = x[..., :half], x[..., half:]
            return np.concatenate([a * cos - b * sin, a * sin + b * cos], -1)

        h = E[tokens]
        for layer in range(c["num_hidden_layers"]):
            p = f"model.layers.{layer}."
            x = rms(h, self.vec(p + "input_layernorm"))
            q = (x @ self.mat(p + "self_attn.q_proj").T).reshape(L, H, HD).transpose(1, 0, 2)
            k = (x @ self.mat(p + "self_attn.k_proj").T).reshape(L, KV, HD).transpose(1, 0, 2)
            v = (x @ self.mat(p + "self_attn.v_proj").T).reshape(L, KV, HD).transpose(1, 0, 2)
            q = rope(rms(q, self.vec(p + "self_attn.q_norm")))
            k = rope(rms(k, self.vec(p + "self_attn.k_norm")))
            K = np.concatenate([cache[layer][0], k], 1)
            Vv = np.concatenate([cache[layer][1], v], 1)
            cache[layer] = [K, Vv]
            S = K.shape[1]
            out = np.zeros((H, L, HD))
            for head in range(H):
                g = head // (H // KV)
                scores = (q[head] @ K[g].T) / np.sqrt(HD)
                scores[np.arange(S)[None, :] > (offset + np.arange(L))[:, None]] = -np.inf
                pr = np.exp(scores - scores.max(-1, keepdims=True))
                pr /= pr.sum(-1, keepdims=True)
                out[head] = pr @ Vv[g]
            h = h + out.transpose(1, 0, 2).reshape(L, H * HD) @ self.mat(p + "self_attn.o_proj").T
            x = rms(h, self.vec(p + "post_attention_layernorm"))
            gate = x @ self.mat(p + "mlp.gate_proj").T
            up = x @ self.mat(p + "mlp.up_proj").T
            h = h + ((gate / (1 + np.exp(-gate))) * up) @ self.mat(p + "mlp.down_proj").T
        return rms(h, self.vec("model.norm")) @ E.T

    def empty_cache(self):
        c = self.cfg
        return [[np.zeros((c["num_key_value_heads"], 0, c["head_dim"]))] * 2 for _ in range(c["num_hidden_layers"])]


class BPE:
    def __init__(self, folder):
        t = json.load(open(os.path.join(folder, "tokenizer.json"), encoding="utf-8"))
        self.vocab = t["model"]["vocab"]
        merges = [tuple(m.split(" ")) if isinstance(m, str) else tuple(m) for m in t["model"]["merges"]]
        self.ranks = {m: i for i, m in enumerate(merges)}
        self.added = sorted(((a["content"], a["id"]) for a in t["added_tokens"]), key=lambda a: -len(a[0]))
        steps = t["pre_tokenizer"]["pretokenizers"]
        self.split = regex.compile(next(s["pattern"]["Regex"] for s in steps if s["type"] == "Split"))
        self.byte_char = dict(bytes_to_unicode())

    def bpe(self, piece):
        parts = [self.byte_char[b] for b in piece.encode("utf-8")]
        while len(parts) > 1:
            ranked = [(self.ranks.get((a, b), 1 << 30), i) for i, (a, b) in enumerate(zip(parts, parts[1:]))]
            rank, i = min(ranked)
            if rank == 1 << 30:
                break
            parts[i:i + 2] = [parts[i] + parts[i + 1]]
        return [self.vocab[p] for p in parts]

    def encode_plain(self, text):
        text = unicodedata.normalize("NFC", text)
        ids = []
        pos = 0
        for m in self.split.finditer(text):
            if m.start() > pos:
                ids += self.bpe(text[pos:m.start()])
            ids += self.bpe(m.group())
            pos = m.end()
        if pos < len(text):
            ids += self.bpe(text[pos:])
        return ids

    def encode(self, text):
        ids, start, i = [], 0, 0
        while i < len(text):
            hit = next(((c, t) for c, t in self.added if text.startswith(c, i)), None)
            if hit is None:
                i += 1
                continue
            ids += self.encode_plain(text[start:i])
            ids.append(hit[1])
            i += len(hit[0])
            start = i
        return ids + self.encode_plain(text[start:])


def main():
    command, folder = sys.argv[1], sys.argv[2]
    if command == "encode":
        bpe = BPE(folder)
        json.dump([bpe.encode(s) for s in json.load(sys.stdin)], sys.stdout)
        return
    model = Model(folder)
    tokens = [int(t) for t in sys.argv[3].split(",")]
    if command == "forward":
        logits = model.forward(np.array(tokens), model.empty_cache())
        json.dump({"logits": logits.tolist()}, sys.stdout)
    elif command == "greedy":
        steps = int(sys.argv[4])
        cache = model.empty_cache()
        logits = model.forward(np.array(tokens), cache)[-1]
        out, margins = [], []
        for _ in range(steps):
            order = np.argsort(-logits, kind="stable")
            out.append(int(order[0]))
            margins.append(float(logits[order[0]] - logits[order[1]]))
            logits = model.forward(np.array([order[0]]), cache)[-1]
        json.dump({"tokens": out, "margins": margins}, sys.stdout)


if __name__ == "__main__":
    main()
