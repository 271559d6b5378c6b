#!/usr/bin/env bash
# role-wake decision script (being written).
exit 3
