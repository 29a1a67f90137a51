#!/usr/bin/python3
"""Writes a tiny Qwen3 model folder in the real MLX 4-bit format: config.json,
model.safetensors (random weights, a few layers, small widths), tokenizer.json (byte-level BPE
with byte tokens in table order, not byte order, and merges learnt from a small corpus),
tokenizer_config.json with a ChatML template, and generation_config.json.

Usage: make_tiny_qwen3.py OUT [--seed N] [--variant random|echo|stopper|single]
       [--template config|jinja|none] [--merges strings|pairs] [--scales BF16|F16|F32]
       [--pad-vocab N] [--misalign] [--layers N]
"""

import argparse
import collections
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qwen3_format import bytes_to_unicode, quantize, save_safetensors, to_bf16  # noqa: E402

SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
         r"\s*[\r\n]+|\s+(?!\S)|\s+")

ADDED = [("<|endoftext|>", True), ("<|im_start|>", True), ("<|im_end|>", True),
         ("<think>", False), ("</think>", False)]

CHAT_TEMPLATE = """{%- if tools %}
    {{- '<|im_start|>system\\n' }}
    {%- if messages[0].role == 'system' %}
        {{- messages[0].content + '\\n\\n' }}
    {%- endif %}
    {{- "Tools:\\n<tools>" }}
    {%- for tool in tools %}
        {{- "\\n" }}
        {{- tool | tojson }}
    {%- endfor %}
    {{- "\\n</tools><|im_end|>\\n" }}
{%- elif messages[0].role == 'system' %}
    {{- '<|im_start|>system\\n' + messages[0].content + '<|im_end|>\\n' }}
{%- endif %}
{%- set ns = namespace(last_user=messages|length - 1) %}
{%- for message in messages[::-1] %}
    {%- set index = (messages|length - 1) - loop.index0 %}
    {%- if ns.last_user == messages|length - 1 and message.role == "user" and not (message.content is string and message.content.startswith('<tool_response>')) %}
        {%- set ns.last_user = index %}
    {%- endif %}
{%- endfor %}
{%- for message in messages %}
    {%- set content = message.content if message.content is string else '' %}
    {%- if message.role == "user" or (message.role == "system" and not loop.first) %}
        {{- '<|im_start|>' + message.role + '\\n' + content + '<|im_end|>' + '\\n' }}
    {%- elif message.role == "assistant" %}
        {%- if '</think>' in content %}
            {%- set content = content.split('</think>')[-1].lstrip('\\n') %}
        {%- endif %}
        {%- if loop.index0 > ns.last_user %}
            {{- '<|im_start|>assistant\\n' + content.strip('\\n') + '<|im_end|>\\n' }}
        {%- else %}
            {{- '<|im_start|>assistant\\n' + content + '<|im_end|>\\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\\n' }}
    {%- if enable_thinking is defined and enable_thinking is false %}
        {{- '<think>\\n\\n</think>\\n\\n' }}
    {%- endif %}
{%- endif %}
"""

CORPUS = """system user assistant the the the dictation <dictation> </dictation> cleanup
You are a dictation cleanup tool. Return the same text, without the tags.
Remove filler words, stutters and repeated words. Fix punctuation and capitalization.
hello world, hello there. 0123456789 12345 café naïve Tokyo Thursday tomorrow
"""


def learn_merges(corpus, table, count):
    """A small byte-level BPE training run over the corpus."""
    words = collections.Counter()
    for piece in corpus.replace("\n", " ").split(" "):
        if piece:
            words[" " + piece] += 1
            words[piece] += 1
    byte_char = dict(table)
    seqs = {w: [byte_char[b] for b in w.encode()] for w in words}
    merges = []
    for _ in range(count):
        pairs = collections.Counter()
        for w, seq in seqs.items():
            for a, b in zip(seq, seq[1:]):
                pairs[(a, b)] += words[w]
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        for w, seq in seqs.items():
            out, i = [], 0
            while i < len(seq):
                if i + 1 < len(seq) and (seq[i], seq[i + 1]) == best:
                    out.append(seq[i] + seq[i + 1])
                    i += 2
                else:
                    out.append(seq[i])
                    i += 1
            seqs[w] = out
    return merges


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--variant", default="random", choices=["random", "echo", "stopper", "single"])
    ap.add_argument("--template", default="config", choices=["config", "jinja", "none"])
    ap.add_argument("--merges", default="strings", choices=["strings", "pairs"])
    ap.add_argument("--scales", default="BF16", choices=["BF16", "F16", "F32"])
    ap.add_argument("--pad-vocab", type=int, default=0)
    ap.add_argument("--misalign", action="store_true")
    ap.add_argument("--layers", type=int, default=2)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rng = np.random.default_rng(args.seed)

    table = bytes_to_unicode()
    vocab = {ch: i for i, (_, ch) in enumerate(table)}
    merges = learn_merges(CORPUS, table, 120)
    for a, b in merges:
        if a + b not in vocab:
            vocab[a + b] = len(vocab)
    added = []
    for content, special in ADDED:
        added.append({"id": len(vocab) + len(added), "content": content, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": special})
    ids = {t["content"]: t["id"] for t in added}
    n_tokens = len(vocab) + len(added)
    V = n_tokens + args.pad_vocab

    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": SPLIT}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab,
                  "merges": [f"{a} {b}" for a, b in merges] if args.merges == "strings" else [[a, b] for a, b in merges]},
    }
    with open(os.path.join(args.out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)

    tokenizer_config = {"add_bos_token": False, "bos_token": None, "eos_token": "<|im_end|>",
                        "pad_token": "<|endoftext|>", "unk_token": None, "model_max_length": 4096}
    if args.template == "config":
        tokenizer_config["chat_template"] = CHAT_TEMPLATE
    elif args.template == "jinja":
        with open(os.path.join(args.out, "chat_template.jinja"), "w", encoding="utf-8") as f:
            f.write(CHAT_TEMPLATE)
    with open(os.path.join(args.out, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_config, f, ensure_ascii=False, indent=2)

    D, L, H, KV, HD, F = 64, args.layers, 4, 2, 32, 128
    config = {"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3", "hidden_size": D,
              "num_hidden_layers": L, "num_attention_heads": H, "num_key_value_heads": KV, "head_dim": HD,
              "intermediate_size": F, "rms_norm_eps": 1e-6, "rope_theta": 5000000.0, "rope_scaling": None,
              "tie_word_embeddings": True, "vocab_size": V, "max_position_embeddings": 4096,
              "use_sliding_window": False, "bos_token_id": ids["<|endoftext|>"], "eos_token_id": ids["<|im_end|>"],
              "torch_dtype": "bfloat16", "quantization": {"group_size": 64, "bits": 4},
              "quantization_config": {"group_size": 64, "bits": 4}}
    with open(os.path.join(args.out, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(args.out, "generation_config.json"), "w") as f:
        json.dump({"eos_token_id": [ids["<|im_end|>"], ids["<|endoftext|>"]], "temperature": 0.7}, f)

    tensors = {}
    norm_dtype = "BF16" if args.scales == "BF16" else args.scales

    def put_norm(name, values):
        if norm_dtype == "BF16":
            tensors[name] = ("BF16", to_bf16(values))
        elif norm_dtype == "F16":
            tensors[name] = ("F16", values.astype(np.float16))
        else:
            tensors[name] = ("F32", values.astype(np.float32))

    def put_linear(name, w):
        p, s, b = quantize(w, args.scales)
        tensors[name + ".weight"] = ("U32", p)
        tensors[name + ".scales"] = (args.scales, s)
        tensors[name + ".biases"] = (args.scales, b)

    zero = args.variant != "random"
    if args.variant == "random":
        embed = rng.normal(0, 0.2, (V, D))
    elif args.variant == "echo":
        # One-hot rows (exact in 4 bits): with silent layers the argmax repeats the last token.
        embed = np.zeros((V, D))
        for i in range(V):
            embed[i, i % D] = 1.0
            embed[i, (i // D + 7) % D] = 0.5 if i >= D else 0.0
    elif args.variant == "single":
        # Every token leads to "a" (it leans on the shared direction twice as much), and "a"
        # leads to the end token (which leans on a second direction that only "a" shares):
        # every answer is "a" and then the end.
        a = vocab["a"]
        embed = np.zeros((V, D))
        embed[:, 0] = 1.0
        for i in range(V):
            embed[i, 2 + i % (D - 2)] += 0.25
        embed[a, :] = 0.0
        embed[a, 0], embed[a, 1] = 2.0, 1.0
        embed[ids["<|im_end|>"], :] = 0.0
        embed[ids["<|im_end|>"], 1] = 8.0
    else:
        # Every row leans on one shared direction and the end token leans on it most.
        embed = np.zeros((V, D))
        embed[:, 0] = 1.0
        for i in range(V):
            embed[i, 1 + i % (D - 1)] += 0.25
        embed[ids["<|im_end|>"], :] = 0.0
        embed[ids["<|im_end|>"], 0] = 16.0  # a margin that sampling at any temperature keeps
    put_linear("model.embed_tokens", embed)
    for layer in range(L):
        p = f"model.layers.{layer}."
        shapes = [("self_attn.q_proj", H * HD, D), ("self_attn.k_proj", KV * HD, D), ("self_attn.v_proj", KV * HD, D),
                  ("self_attn.o_proj", D, H * HD), ("mlp.gate_proj", F, D), ("mlp.up_proj", F, D),
                  ("mlp.down_proj", D, F)]
        for name, n, k in shapes:
            put_linear(p + name, np.zeros((n, k)) if zero else rng.normal(0, 0.15, (n, k)))
        for name, size in [("input_layernorm", D), ("post_attention_layernorm", D), ("self_attn.q_norm", HD),
                           ("self_attn.k_norm", HD)]:
            put_norm(p + name + ".weight", np.ones(size) if zero else 1 + rng.normal(0, 0.1, size))
    put_norm("model.norm.weight", np.ones(D) if zero else 1 + rng.normal(0, 0.1, D))
    save_safetensors(os.path.join(args.out, "model.safetensors"), tensors, {"format": "mlx"}, pad=3 if args.misalign else 0)


if __name__ == "__main__":
    main()
