"""Tests of the IDE connection client (the tiven module)."""
