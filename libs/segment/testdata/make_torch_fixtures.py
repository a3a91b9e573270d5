#!/usr/bin/python3
"""Makes torch_outputs.safetensors: what python3-torch 1.13 computes for the
segmentation network's blocks with the weights and inputs of
torch_inputs.safetensors, which the tests' own writer makes:

    build/tests_segment --gtest_also_run_disabled_tests \
        --gtest_filter=TorchFixtures.DISABLED_WriteInputs
    /usr/bin/python3 libs/segment/testdata/make_torch_fixtures.py

A developer's tool: the tests read the committed outputs and never need
torch. Every block is written out here from the model's published
description, in plain torch operations, in 32-bit floats.
"""

import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))

# The fixture model's sizes (fixture_sizes() in torch_test.cpp).
IMAGE_SIDE, PATCH, WIDTH, HEADS, WINDOW, POSITION_GRID = 16, 4, 16, 2, 2, 2
LAYERS, GLOBAL_LAYERS = 2, {1}
NECK_WIDTH, DECODER_HEADS = 16, 4
SDPA_HEADS = 16
ATTN_WIDTH = 32
CLICK_CASES = [
    ("one", [(0.3, 0.6, 1)], True),
    ("three", [(0.3, 0.6, 1), (0.8, 0.2, 0), (0.5, 0.5, 1)], False),
]


def read_safetensors(path):
    data = open(path, "rb").read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + n])
    body = data[8 + n :]
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        assert e["dtype"] == "F32", name
        a, b = e["data_offsets"]
        v = np.frombuffer(body[a:b], dtype="<f4").copy()
        out[name] = torch.from_numpy(v.reshape(e["shape"]))
    return out


def write_safetensors(path, tensors):
    header, chunks, at = {}, [], 0
    for name in sorted(tensors):
        v = tensors[name].detach().to(torch.float32).contiguous().numpy().astype("<f4")
        raw = v.tobytes()
        header[name] = {"dtype": "F32", "shape": list(v.shape), "data_offsets": [at, at + len(raw)]}
        chunks.append(raw)
        at += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(chunks))


W = {}


def w(name):
    return W[name]


def linear(x, p):
    return x @ w(p + ".weight").t() + w(p + ".bias")


def layer_norm(x, p, eps):
    return F.layer_norm(x, (x.shape[-1],), w(p + ".weight"), w(p + ".bias"), eps)


def gelu(x):
    return F.gelu(x)  # the exact form, with the error function


def sdpa(q, k, v, bias, scale):
    scores = (q @ k.transpose(-1, -2)) * scale
    if bias is not None:
        scores = scores + bias
    return torch.softmax(scores, dim=-1) @ v


def split(x, heads):
    b, n, c = x.shape
    return x.reshape(b, n, heads, c // heads).transpose(1, 2).contiguous()


def attention(p, q_in, k_in, v_in, heads):
    b, nq, _ = q_in.shape
    q = split(linear(q_in, p + ".q_proj"), heads)
    k = split(linear(k_in, p + ".k_proj"), heads)
    v = split(linear(v_in, p + ".v_proj"), heads)
    d = q.shape[-1]
    o = sdpa(q, k, v, None, d ** -0.5)
    o = o.transpose(1, 2).reshape(b, nq, heads * d)
    return linear(o, p + ".o_proj")


# --- Two-dimensional rotary positions --------------------------------------


def rope_tables(n, scale, head_dim):
    nf = head_dim // 4
    phi = [10000.0 ** (-k / nf) for k in range(nf)]
    cos = np.zeros((n * n, head_dim), dtype=np.float32)
    sin = np.zeros((n * n, head_dim), dtype=np.float32)
    for r in range(n):
        for c in range(n):
            for a, pos in enumerate((c * scale, r * scale)):
                for k in range(nf):
                    angle = float(np.float32(pos * phi[k]))
                    at = a * (head_dim // 2) + 2 * k
                    cos[r * n + c, at] = cos[r * n + c, at + 1] = math.cos(angle)
                    sin[r * n + c, at] = sin[r * n + c, at + 1] = math.sin(angle)
    return torch.from_numpy(cos), torch.from_numpy(sin)


def apply_rope(x, cos, sin):
    pairs = x.reshape(*x.shape[:-1], -1, 2)
    rotated = torch.stack((-pairs[..., 1], pairs[..., 0]), dim=-1).reshape(x.shape)
    return x * cos + rotated * sin


# --- Backbone ---------------------------------------------------------------


def attend(p, x, tables, heads):
    n, h, wd, c = x.shape
    flat = x.reshape(n, h * wd, c)
    q = split(linear(flat, p + ".q_proj"), heads)
    k = split(linear(flat, p + ".k_proj"), heads)
    v = split(linear(flat, p + ".v_proj"), heads)
    q, k = apply_rope(q, *tables), apply_rope(k, *tables)
    o = sdpa(q, k, v, None, q.shape[-1] ** -0.5)
    o = o.transpose(1, 2).reshape(n, h * wd, c)
    return linear(o, p + ".o_proj").reshape(n, h, wd, c)


def window_partition(x, win):
    # Pads the map with zeros up to whole windows, then cuts it.
    b, h, wd, c = x.shape
    ph, pw = (win - h % win) % win, (win - wd % win) % win
    x = F.pad(x, (0, 0, 0, pw, 0, ph))
    hp, wp = h + ph, wd + pw
    x = x.reshape(b, hp // win, win, wp // win, win, c).permute(0, 1, 3, 2, 4, 5)
    return x.reshape(-1, win, win, c), (hp, wp)


def window_unpartition(x, win, padded, size):
    hp, wp = padded
    h, wd = size
    b = x.shape[0] // ((hp // win) * (wp // win))
    x = x.reshape(b, hp // win, wp // win, win, win, -1).permute(0, 1, 3, 2, 4, 5)
    return x.reshape(b, hp, wp, -1)[:, :h, :wd, :].contiguous()


def vit_layer(p, x, window, tables):
    h = layer_norm(x, p + ".layer_norm1", 1e-6)
    if window > 0:
        size = (x.shape[1], x.shape[2])
        wins, padded = window_partition(h, window)
        a = window_unpartition(attend(p + ".attention", wins, tables, HEADS), window, padded, size)
    else:
        a = attend(p + ".attention", h, tables, HEADS)
    x = x + a
    m = layer_norm(x, p + ".layer_norm2", 1e-6)
    m = linear(gelu(linear(m, p + ".mlp.fc1")), p + ".mlp.fc2")
    return x + m


def backbone(p, pixels, window_tables, global_tables):
    grid = IMAGE_SIDE // PATCH
    x = F.conv2d(pixels, w(p + ".embeddings.patch_embeddings.projection.weight"), stride=PATCH)
    b, c = x.shape[:2]
    table = w(p + ".embeddings.position_embeddings")[0]
    rows = [((r % POSITION_GRID) * POSITION_GRID + (q % POSITION_GRID)) for r in range(grid) for q in range(grid)]
    x = x.flatten(2).transpose(1, 2) + table[rows][None]
    x = layer_norm(x.reshape(b, grid, grid, c), p + ".layer_norm", 1e-6)
    for i in range(LAYERS):
        glob = i in GLOBAL_LAYERS
        x = vit_layer(f"{p}.layers.{i}", x, 0 if glob else WINDOW, global_tables if glob else window_tables)
    return x.permute(0, 3, 1, 2).contiguous()


# --- Neck -------------------------------------------------------------------


def neck(p, x, count):
    out = []
    for j in range(count):
        lp = f"{p}.fpn_layers.{j}"
        y = x
        if j == 0:
            y = F.conv_transpose2d(y, w(lp + ".scale_layers.0.weight"), w(lp + ".scale_layers.0.bias"), stride=2)
            y = F.conv_transpose2d(gelu(y), w(lp + ".scale_layers.2.weight"), w(lp + ".scale_layers.2.bias"), stride=2)
        elif j == 1:
            y = F.conv_transpose2d(y, w(lp + ".scale_layers.0.weight"), w(lp + ".scale_layers.0.bias"), stride=2)
        elif j == 3:
            y = F.max_pool2d(y, 2, 2)
        y = F.conv2d(y, w(lp + ".proj1.weight"), w(lp + ".proj1.bias"))
        out.append(F.conv2d(y, w(lp + ".proj2.weight"), w(lp + ".proj2.bias"), padding=1))
    return out


# --- Click decoder ----------------------------------------------------------

TWO_PI = np.float32(6.2831855)


def fourier(g, x, y):
    # g (2, F); x, y 32-bit floats
    p = (g[0] * torch.tensor(x, dtype=torch.float32) + g[1] * torch.tensor(y, dtype=torch.float32)) * torch.tensor(
        TWO_PI
    )
    return torch.cat((torch.sin(p), torch.cos(p)))


def feed_forward(p, x, layer_count, sigmoid):
    x = F.relu(linear(x, p + ".proj_in"))
    for i in range(layer_count - 2):
        x = F.relu(linear(x, f"{p}.layers.{i}"))
    x = linear(x, p + ".proj_out")
    return torch.sigmoid(x) if sigmoid else x


def two_way_block(p, queries, keys, query_pe, key_pe, skip_first_layer_pe):
    if skip_first_layer_pe:
        queries = attention(p + ".self_attn", queries, queries, queries, DECODER_HEADS)
    else:
        q = queries + query_pe
        queries = queries + attention(p + ".self_attn", q, q, queries, DECODER_HEADS)
    queries = layer_norm(queries, p + ".layer_norm1", 1e-5)
    q, k = queries + query_pe, keys + key_pe
    queries = layer_norm(queries + attention(p + ".cross_attn_token_to_image", q, k, keys, DECODER_HEADS),
                         p + ".layer_norm2", 1e-5)
    queries = layer_norm(queries + feed_forward(p + ".mlp", queries, 2, False), p + ".layer_norm3", 1e-5)
    q, k = queries + query_pe, keys + key_pe
    keys = layer_norm(keys + attention(p + ".cross_attn_image_to_token", k, q, queries, DECODER_HEADS),
                      p + ".layer_norm4", 1e-5)
    return queries, keys


def ln_channels(x, p, eps):
    return layer_norm(x.permute(0, 2, 3, 1), p, eps).permute(0, 3, 1, 2).contiguous()


def choose(s, multimask, mask0):
    best = 1 if s[1] > s[2] else 2
    if not (s[best] > s[3]):
        best = 3
    if multimask:
        return best
    inner = (mask0 > 0.05).to(torch.float32).sum()
    outer = (mask0 > -0.05).to(torch.float32).sum()
    if outer.item() == 0 or (inner / outer).item() >= np.float32(0.98):
        return 0
    return best


def decoder_features(p, levels):
    s0 = F.conv2d(levels[0], w(p + ".mask_decoder.conv_s0.weight"), w(p + ".mask_decoder.conv_s0.bias"))
    s1 = F.conv2d(levels[1], w(p + ".mask_decoder.conv_s1.weight"), w(p + ".mask_decoder.conv_s1.bias"))
    return levels[2], s0, s1


def predict(p, image, s0, s1, clicks, multimask):
    d = NECK_WIDTH
    grid = IMAGE_SIDE // PATCH
    g_image = w(p + ".shared_image_embedding.positional_embedding")
    cells = []
    for y in range(grid):
        for x in range(grid):
            cells.append(fourier(g_image, np.float32((x + 0.5) / grid * 2 - 1), np.float32((y + 0.5) / grid * 2 - 1)))
    image_pe = torch.stack(cells)[None]

    md = p + ".mask_decoder"
    output_tokens = torch.cat((w(md + ".obj_score_token.weight"), w(md + ".iou_token.weight"),
                               w(md + ".mask_tokens.weight")))
    g_point = w(p + ".prompt_encoder.shared_embedding.positional_embedding")
    table = w(p + ".prompt_encoder.point_embed.weight")
    side = np.float32(IMAGE_SIDE)
    prompt = []
    for cx, cy, positive in clicks:
        x = ((np.float32(cx) * side + np.float32(0.5)) / side) * np.float32(2) - np.float32(1)
        y = ((np.float32(cy) * side + np.float32(0.5)) / side) * np.float32(2) - np.float32(1)
        prompt.append(fourier(g_point, x, y) + table[positive])
    prompt.append(w(p + ".prompt_encoder.not_a_point_embed.weight")[0])
    tokens = torch.cat((output_tokens[None], torch.stack(prompt)[None]), dim=1)

    src = image + w(p + ".prompt_encoder.no_mask_embed.weight").reshape(1, d, 1, 1)
    b, c, h, wd = src.shape
    keys = src.flatten(2).transpose(1, 2).contiguous()
    queries = tokens
    tp = md + ".transformer"
    for i in range(2):
        queries, keys = two_way_block(f"{tp}.layers.{i}", queries, keys, tokens, image_pe, i == 0)
    q, k = queries + tokens, keys + image_pe
    queries = layer_norm(queries + attention(tp + ".final_attn_token_to_image", q, k, keys, DECODER_HEADS),
                         tp + ".layer_norm_final_attn", 1e-5)
    iou_token = queries[:, 1, :]
    src = keys.transpose(1, 2).reshape(b, c, h, wd)

    up = F.conv_transpose2d(src, w(md + ".upscale_conv1.weight"), w(md + ".upscale_conv1.bias"), stride=2) + s1
    up = gelu(ln_channels(up, md + ".upscale_layer_norm", 1e-6))
    up = gelu(F.conv_transpose2d(up, w(md + ".upscale_conv2.weight"), w(md + ".upscale_conv2.bias"), stride=2) + s0)
    b, c, h, wd = up.shape
    hyper = torch.stack([feed_forward(f"{md}.output_hypernetworks_mlps.{i}", queries[:, i + 2, :], 3, False)
                         for i in range(4)], dim=1)
    masks = (hyper @ up.reshape(b, c, h * wd)).reshape(b, 4, h, wd)
    s = feed_forward(md + ".iou_prediction_head", iou_token, 3, True)[0]
    obj = feed_forward(md + ".pred_obj_score_head", queries[:, 0, :], 3, False).reshape(-1)[0]
    chosen = choose(s, multimask, masks[0, 0])
    return masks[0, chosen].reshape(-1), s[chosen].reshape(1), obj.reshape(1), chosen


def main():
    torch.set_grad_enabled(False)
    W.update(read_safetensors(os.path.join(HERE, "torch_inputs.safetensors")))
    out = {}

    q, k, v = w("input.sdpa.q"), w("input.sdpa.k"), w("input.sdpa.v")
    out["sdpa.plain"] = sdpa(q, k, v, None, 0.5)
    out["sdpa.bias_heads"] = sdpa(q, k, v, w("input.sdpa.bias_heads"), 0.5)
    out["sdpa.bias_shared"] = sdpa(q, k, v, w("input.sdpa.bias_shared"), 0.5)
    kv = w("input.attention.kv")
    out["attention"] = attention("attention", w("input.attention.q"), kv, kv, SDPA_HEADS)

    cos, sin = rope_tables(3, 0.5, 16)
    out["rope.cos"], out["rope.sin"] = cos, sin
    out["rope.x"] = apply_rope(w("input.rope.x"), cos, sin)

    grid = IMAGE_SIDE // PATCH
    head_dim = WIDTH // HEADS
    window_tables = rope_tables(WINDOW, 1.0, head_dim)
    global_tables = rope_tables(grid, WINDOW / grid, head_dim)
    bb = "detector_model.vision_encoder.backbone"
    wide = w("input.window.x")
    out["window"] = vit_layer(bb + ".layers.0", wide, WINDOW, window_tables)
    out["global"] = vit_layer(bb + ".layers.1", wide[:, :, :4, :].contiguous(), 0, global_tables)

    encoding = backbone(bb, w("input.pixels"), window_tables, global_tables)
    out["backbone"] = encoding
    levels = neck("tracker_neck", encoding, 3)
    for j, level in enumerate(levels):
        out[f"neck.{j}"] = level
    image, s0, s1 = decoder_features("tracker_model", levels)
    out["features.s0"], out["features.s1"] = s0, s1
    for name, clicks, multimask in CLICK_CASES:
        logits, iou, obj, chosen = predict("tracker_model", image, s0, s1, clicks, multimask)
        print(f"{name}: mask {chosen}, iou {iou.item():.6f}, object score {obj.item():.6f}", file=sys.stderr)
        out[f"decoder.{name}.logits"] = logits
        out[f"decoder.{name}.iou"] = iou
        out[f"decoder.{name}.object"] = obj
    write_safetensors(os.path.join(HERE, "torch_outputs.safetensors"), out)


if __name__ == "__main__":
    main()
