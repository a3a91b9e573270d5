#!/usr/bin/python3
# Makes unet.onnx and unet_out.f32 beside this script: a tiny U-shaped
# denoise network exported by PyTorch's ONNX exporter, and PyTorch's output
# for one packed Bayer tile of 64 × 64 cells whose value k is
# ((k · 2654435761) mod 2^32) / 2^32 (3 planes of 128 × 128, plane after
# plane; every 11th value is kept, from the first, as little-endian 32-bit
# floats). A developer's tool, run once by hand with a Python that has
# torch; the tests read only the files it wrote.
#
#   /usr/bin/python3 libs/denoise/testdata/make_unet.py
import os

import numpy as np
import torch
import torch.nn.functional as F

TILE = 64
STRIDE = 11
HERE = os.path.dirname(os.path.abspath(__file__))


class TinyUNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.c1 = torch.nn.Conv2d(4, 8, 3, padding=1)
        self.c2 = torch.nn.Conv2d(8, 16, 3, padding=1)
        self.up = torch.nn.ConvTranspose2d(16, 8, 2, stride=2)
        self.c3 = torch.nn.Conv2d(16, 8, 3, padding=1)
        self.c4 = torch.nn.Conv2d(8, 12, 1)

    def forward(self, x):
        a1 = F.leaky_relu(self.c1(x), 0.2)
        a2 = F.leaky_relu(self.c2(F.max_pool2d(a1, 2)), 0.1)
        u = F.leaky_relu(self.up(a2), 0.2)
        a3 = F.leaky_relu(self.c3(torch.cat([u, a1], dim=1)), 0.05)
        return F.pixel_shuffle(self.c4(a3), 2)


def main():
    torch.manual_seed(79)
    net = TinyUNet().eval()
    k = np.arange(4 * TILE * TILE, dtype=np.uint64)
    x = torch.from_numpy((((k * 2654435761) % 2**32).astype(np.float64) / 2**32)
                         .astype(np.float32).reshape(1, 4, TILE, TILE))
    with torch.no_grad():
        y = net(x)
    torch.onnx.export(net, x, os.path.join(HERE, "unet.onnx"), opset_version=13,
                      input_names=["x"], output_names=["y"],
                      dynamic_axes={"x": {2: "H", 3: "W"}, "y": {2: "H2", 3: "W2"}})
    with open(os.path.join(HERE, "unet_out.f32"), "wb") as f:
        f.write(y.numpy().reshape(-1)[::STRIDE].astype("<f4").tobytes())


if __name__ == "__main__":
    main()
