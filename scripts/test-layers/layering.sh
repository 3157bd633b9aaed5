#!/usr/bin/env bash
# Includes run down the layers of src/.
exec bash "$(dirname "$0")/../check-layers.sh"
