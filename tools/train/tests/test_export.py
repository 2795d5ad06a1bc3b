"""Export round trip: a network written through qelt-write scores the same in the engine.

Needs a build of qelt-write and quelt-wake-word (any folder under build/); skipped without.
"""

import os
import sys

import numpy as np
import pytest
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, ".."))
import export  # noqa: E402
from quelt_train import engine  # noqa: E402
from test_model import random_net  # noqa: E402


WRITER = engine.find_tool(REPO, "tools/writer/qelt-write")
CLI = engine.find_cli(REPO)


@pytest.mark.skipif(not (WRITER and CLI), reason="needs qelt-write and quelt-wake-word builds")
def test_engine_scores_equal_pytorch_after_export(tmp_path):
  net = random_net(4)
  clips = export.parity_clips(n=3, seconds=4.0)
  with torch.no_grad():  # centre the scores so that differences show
    from quelt_train import frontend
    net.head.bias -= net(frontend.TorchFrontend()(torch.from_numpy(clips[1])[None])).mean()
  out = str(tmp_path / "m.qelt")
  export.write_artefact(net, out, WRITER)
  scorer = engine.CliScorer(out, CLI, str(tmp_path))
  worst, ok = export.parity_check(net, scorer, clips)
  assert ok, worst
  assert np.ptp(scorer.scores(clips[1])) > 0.01


@pytest.mark.skipif(not WRITER, reason="needs a qelt-write build")
def test_artefact_reads_back_what_the_writer_wrote(tmp_path):
  from quelt_train import artefact, model as M
  net = random_net(5)
  out = str(tmp_path / "m.qelt")
  export.write_artefact(net, out, WRITER, config={"wake_word": "computer"})
  manifest, tensors = artefact.read_artefact(out, os.path.join(REPO, "keys", "development.key"))
  assert manifest["config"]["wake_word"] == "computer"
  for name, array in M.tensor_table(net).items():
    np.testing.assert_array_equal(tensors[name].reshape(array.shape), array)
  again = M.WakeWordNet()
  artefact.load_weights(again, out, os.path.join(REPO, "keys", "development.key"))
  for name, value in net.state_dict().items():
    assert torch.equal(again.state_dict()[name], value), name

  other_key = tmp_path / "other.key"
  other_key.write_text("# not the writer's\nikm = " + "11" * 32 + "\ninfo = " + "22" * 16 + "\n")
  with pytest.raises(artefact.ArtefactError, match="does not open"):
    artefact.read_artefact(out, str(other_key))
  blob = open(out, "rb").read()
  for broken in (blob[:40], b"XELT" + blob[4:], blob[:-1]):
    (tmp_path / "broken.qelt").write_bytes(broken)
    with pytest.raises(artefact.ArtefactError):
      artefact.read_artefact(str(tmp_path / "broken.qelt"),
                             os.path.join(REPO, "keys", "development.key"))
