#!/usr/bin/python3
"""Independent numpy model of the Silero VAD v6.2 (16 kHz) detector, for tests.

Reads the weights straight from the ONNX file's protobuf bytes, runs the stream window by window
in float64 and writes JSON: {"windows": [p per 512 samples], "chunks": [max of each 8 windows]}.

usage: vad_oracle.py MODEL.onnx AUDIO.f32 OUT.json   (AUDIO: raw little-endian float32, 16 kHz mono)
"""
import json
import struct
import sys

import numpy as np


def read_varint(data, pos):
    shift = value = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def message_fields(data):
    pos = 0
    while pos < len(data):
        key, pos = read_varint(data, pos)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, pos = read_varint(data, pos)
        elif kind == 1:
            value, pos = data[pos:pos + 8], pos + 8
        elif kind == 2:
            size, pos = read_varint(data, pos)
            value, pos = data[pos:pos + size], pos + size
        elif kind == 5:
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise ValueError('wire type %d' % kind)
        yield number, kind, value


def initializers(path):
    data = open(path, 'rb').read()
    weights = {}
    for number, kind, graph in message_fields(data):
        if number != 7:
            continue
        for gnum, gkind, tensor in message_fields(graph):
            if gnum != 5:
                continue
            dims, name, raw, floats = [], '', None, []
            for tnum, tkind, value in message_fields(tensor):
                if tnum == 1:
                    if tkind == 2:
                        pos = 0
                        while pos < len(value):
                            d, pos = read_varint(value, pos)
                            dims.append(d)
                    else:
                        dims.append(value)
                elif tnum == 8:
                    name = value.decode()
                elif tnum == 9:
                    raw = value
                elif tnum == 4 and tkind == 2:
                    floats.extend(struct.unpack('<%df' % (len(value) // 4), value))
            values = np.frombuffer(raw, dtype='<f4') if raw is not None else np.array(floats, dtype=np.float32)
            weights[name] = values.astype(np.float64).reshape(dims)
    return weights


def conv_same3(x, weight, bias, stride):
    """x [channels, frames]; kernel 3, padding 1: sum over the three taps of shifted copies."""
    padded = np.concatenate([np.zeros((x.shape[0], 1)), x, np.zeros((x.shape[0], 1))], axis=1)
    frames = (x.shape[1] + 2 - 3) // stride + 1
    out = np.zeros((weight.shape[0], frames))
    for tap in range(3):
        taps = padded[:, tap:tap + stride * (frames - 1) + 1:stride]
        out += weight[:, :, tap] @ taps
    return np.maximum(out + bias[:, None], 0.0)


class Detector:
    def __init__(self, weights):
        self.w = weights
        self.h = np.zeros(128)
        self.c = np.zeros(128)
        self.context = np.zeros(64)

    def window(self, samples):
        w = self.w
        x = np.concatenate([self.context, samples])           # 576
        self.context = samples[-64:].copy()
        x = np.concatenate([x, x[-2:-66:-1]])                  # reflect 64 on the right: 640
        frames = np.stack([x[128 * f:128 * f + 256] for f in range(4)], axis=1)  # [256, 4]
        basis = w['model.stft.forward_basis_buffer'][:, 0, :]  # [258, 256]
        spectrum = basis @ frames
        y = np.hypot(spectrum[:129], spectrum[129:])
        for layer, stride in enumerate((1, 2, 2, 1)):
            p = 'model.encoder.%d.reparam_conv.' % layer
            y = conv_same3(y, w[p + 'weight'], w[p + 'bias'], stride)
        gates = (w['model.decoder.rnn.weight_ih'] @ y[:, 0] + w['model.decoder.rnn.bias_ih']
                 + w['model.decoder.rnn.weight_hh'] @ self.h + w['model.decoder.rnn.bias_hh'])
        i, f, g, o = np.split(gates, 4)
        logistic = lambda v: 0.5 * (1.0 + np.tanh(0.5 * v))
        self.c = logistic(f) * self.c + logistic(i) * np.tanh(g)
        self.h = logistic(o) * np.tanh(self.c)
        logit = w['model.decoder.decoder.2.weight'][0, :, 0] @ np.maximum(self.h, 0.0) + w['model.decoder.decoder.2.bias'][0]
        return float(logistic(logit))


def main():
    model, audio_path, out_path = sys.argv[1:4]
    audio = np.fromfile(audio_path, dtype='<f4').astype(np.float64)
    detector = Detector(initializers(model))
    windows = [detector.window(audio[k:k + 512]) for k in range(0, len(audio) - 511, 512)]
    chunks = [max(windows[k:k + 8]) for k in range(0, len(windows) - 7, 8)]
    json.dump({'windows': windows, 'chunks': chunks}, open(out_path, 'w'))


if __name__ == '__main__':
    main()
