"""File: artefact.py -- reads a .qelt v2 artefact back into tensors, for a warm start.

The library reads artefacts and the project's writer (qelt-write) writes them; training needs
the third thing, the weights of a shipped model as a starting point, so that a run can go on
from the bundled network instead of from random weights. The key file is the one the writer
takes (`ikm = HEX`, `info = HEX`); with another deployment's key the tag does not match.
"""

import json
import struct

import numpy as np
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = b"QELT"
HEADER_LEN, CRYPTO_BLOCK_LEN = 64, 44
DTYPES = {"fp32": np.dtype("<f4"), "fp16": np.dtype("<f2")}


class ArtefactError(ValueError):
  pass


def read_key(path):
  """(ikm, info) bytes from a key file of `name = hex` lines; # starts a comment."""
  values = {}
  with open(path) as f:
    for line in f:
      line = line.split("#", 1)[0].strip()
      if line:
        name, _, value = line.partition("=")
        values[name.strip()] = bytes.fromhex(value.strip())
  if set(values) != {"ikm", "info"}:
    raise ArtefactError(f"{path}: a key file holds ikm and info, not {sorted(values)}")
  return values["ikm"], values["info"]


def _region(blob, offset, length, what):
  if offset + length > len(blob):
    raise ArtefactError(f"{what} at {offset} (+{length}) runs past the end ({len(blob)} bytes)")
  return blob[offset: offset + length]


def read_artefact(path, key_path):
  """(manifest without its tensors, {name: float32 array}) of the artefact at path."""
  with open(path, "rb") as f:
    blob = f.read()
  if len(blob) < HEADER_LEN or blob[:4] != MAGIC:
    raise ArtefactError(f"{path} is not a .qelt artefact")
  major, = struct.unpack_from("<H", blob, 4)
  crypto_offset, crypto_len = struct.unpack_from("<QQ", blob, 12)
  payload_offset, payload_len = struct.unpack_from("<QQ", blob, 44)
  if major != 2 or crypto_len != CRYPTO_BLOCK_LEN:
    raise ArtefactError(f"{path}: version {major} with a {crypto_len}-byte crypto block; "
                        "this reader knows version 2")
  crypto = _region(blob, crypto_offset, CRYPTO_BLOCK_LEN, "the crypto block")
  salt, nonce, tag = crypto[:16], crypto[16:28], crypto[28:44]
  ciphertext = _region(blob, payload_offset, payload_len, "the payload")
  ikm, info = read_key(key_path)
  key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)
  try:
    plain = AESGCM(key).decrypt(nonce, ciphertext + tag, blob[:HEADER_LEN])
  except InvalidTag:
    raise ArtefactError(f"{path} does not open with the key {key_path}") from None
  manifest_len, = struct.unpack_from("<I", plain, 0)
  manifest = json.loads(plain[4: 4 + manifest_len])
  data = plain[4 + manifest_len:]
  tensors = {}
  for name, entry in manifest.pop("tensors").items():
    raw = _region(data, entry["offset"], entry["nbytes"], f"tensor {name}")
    tensors[name] = np.frombuffer(raw, DTYPES[entry["dtype"]]).astype(np.float32).reshape(
        entry["shape"])
  return manifest, tensors


def load_weights(net, path, key_path):
  """Puts the artefact's tensors into net (a WakeWordNet); every tensor must be there."""
  _, tensors = read_artefact(path, key_path)
  import torch  # only here: the reader itself needs no torch
  state = net.state_dict()
  missing = set(state) - set(tensors)
  if missing:
    raise ArtefactError(f"{path} lacks {sorted(missing)}")
  net.load_state_dict({n: torch.from_numpy(tensors[n].copy()).reshape(state[n].shape)
                       for n in state})
