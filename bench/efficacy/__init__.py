"""What sanitizing removes from a picture, and what it costs the picture,
measured through tessary.sanitize in both reduction modes (quantize="truncate"
and the default "dither") side by side.

1. Hidden payloads (payloads.py): a random bit string in the lowest 1, 2 or 3
   bits of every sample; the bit error rate of the best reading after
   sanitizing (50 %: nothing survived).
2. Fine perturbations (perturbations.py): a checkerboard and random signs of
   ±2 to ±16 levels; the share of the perturbation's amplitude left in
   sanitized(perturbed) - sanitized(clean), at one fixed JPEG quality per pair.
3. Fidelity (fidelity.py): PSNR and SSIM against the original, at the default
   settings and for each bit depth from 3 to 8.
4. Hidden low-contrast text (hidden_text.py, ocr.py): words 1 to 4 levels off
   backgrounds across 0..255, with and without noise; contrast out over
   contrast in, and the words tesseract reads before and after.
5. Text under transparency (transparency.py): words in the colour channels of
   transparent pixels, sanitized with alpha="composite" and alpha="drop".
6. Image-scaling attacks (scaling.py): payloads crafted for OpenCV's and
   Pillow's nearest and bilinear downscaling by 2, 3, 4 and 8; the payload's
   correlation with the downscale before and after sanitizing.

The first three run on the photographs scikit-image ships (astronaut, coffee,
chelsea), fed to the module as PNG. __main__.py runs the steps in order and
writes bench/results/efficacy.md (report.py, tables.py and the words in
templates/efficacy.md), efficacy.png and efficacy_attacks.png (figure.py).
Every number comes from the run; when a measurement cannot be made it stops
with an error (checks.py).

    python -m bench.efficacy [--out DIR] [--seed N] [--repeats N]

scripts/efficacy.sh installs what it needs (bench/requirements.txt, Debian's
tesseract-ocr and fonts-dejavu-core) and runs it.
"""
