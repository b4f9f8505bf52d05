#!/usr/bin/env bash
# Speech for the recognition tests, spoken by espeak-ng and joined by sox.
#   make_speech.sh DIR NAME...
#   mixed.wav  Chinese, 270 ms of silence, English, 400 ms, Chinese, 400 ms, English (16 kHz mono)
#   ten.wav    ten short English phrases, each followed by 700 ms of silence
#   long.wav   65 s of continuous English speech
set -euo pipefail
dir=$1; shift
cd "$dir"
say() { espeak-ng -v "$1" -w "$2" "$3"; sox "$2" -r 16000 -c 1 -b 16 "$2.16k.wav"; mv "$2.16k.wav" "$2"; }
sil() { sox -n -r 16000 -c 1 -b 16 "$2" trim 0 "$1"; }
for name in "$@"; do
  case "$name" in
    mixed.wav)
      say cmn zh1.wav "大家好，今天我们来讨论语音识别的效果"
      say en en1.wav "hello everyone, this is a test of speech recognition"
      say cmn zh2.wav "这是第二段中文"
      say en en2.wav "and this is the last english sentence"
      sil 0.27 s270.wav; sil 0.4 s400.wav
      sox zh1.wav s270.wav en1.wav s400.wav zh2.wav s400.wav en2.wav "$name"
      rm -f zh1.wav en1.wav zh2.wav en2.wav s270.wav s400.wav ;;
    ten.wav)
      sil 0.7 gap.wav
      parts=()
      for i in one two three four five six seven eight nine ten; do
        say en "p_$i.wav" "phrase number $i"; parts+=("p_$i.wav" gap.wav)
      done
      sox "${parts[@]}" "$name"; rm -f p_*.wav gap.wav ;;
    long.wav)
      text=$(printf 'the quick brown fox jumps over the lazy dog and keeps running across the wide green field %.0s' $(seq 1 14))
      espeak-ng -v en -w raw.wav "$text"
      sox raw.wav -r 16000 -c 1 -b 16 "$name" trim 0 65; rm -f raw.wav ;;
    *) echo "unknown speech fixture $name" >&2; exit 2 ;;
  esac
done
