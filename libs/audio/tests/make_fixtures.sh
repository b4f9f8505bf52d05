#!/usr/bin/env bash
# Makes the audio test files with ffmpeg, sox and opusenc.
#   make_fixtures.sh DIR NAME...    writes each named file into DIR
set -euo pipefail
dir=$1; shift
cd "$dir"
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
# A tone per channel (440 Hz, 660 Hz, ...) of D seconds at rate R.
tones() { # R CH D
  local r=$1 ch=$2 d=$3 inputs="" merge=""
  for ((i = 0; i < ch; i++)); do inputs+="sine=f=$((440 + 220 * i)):r=$r:d=$d[c$i];"; merge+="[c$i]"; done
  if [ "$ch" -eq 1 ]; then echo "sine=f=440:r=$r:d=$d"; else echo "${inputs}${merge}amerge=inputs=$ch"; fi
}
# Twenty seconds of a tone (left) and pink noise (right) at rate R: compressed frames of many sizes.
mixed() { echo "sine=f=440:r=$1:d=20[a];anoisesrc=r=$1:d=20:c=pink:seed=7:a=0.3[b];[a][b]amerge=inputs=2"; }
# Sample n holds (n mod 32768) / 32768: positions can be read back from values.
ramp() { echo "aevalsrc=mod(n\,32768)/32768:s=$1:d=$2"; }
for name in "$@"; do
  case "$name" in
    st44k.wav) ff -filter_complex "$(tones 44100 2 3)" -c:a pcm_s16le "$name" ;;
    st96k.wav) ff -filter_complex "$(tones 96000 2 2)" -c:a pcm_s24le "$name" ;;
    mono16k.wav) ff -filter_complex "$(tones 16000 1 2)" -c:a pcm_s16le "$name" ;;
    mono8k.wav) ff -filter_complex "$(tones 8000 1 1)" -c:a pcm_s16le "$name" ;;
    st48k_1s.wav) ff -filter_complex "$(tones 48000 2 1)" -c:a pcm_s16le "$name" ;;
    st22k.wav) ff -filter_complex "$(tones 22050 2 1)" -c:a pcm_s16le "$name" ;;
    ramp48k.wav) ff -f lavfi -i "$(ramp 48000 3)" -c:a pcm_s16le "$name" ;;
    silent16k_2_5s.wav) ff -f lavfi -i "anullsrc=r=16000:cl=mono" -t 2.5 -c:a pcm_s16le "$name" ;;
    silent16k_2s.wav) ff -f lavfi -i "anullsrc=r=16000:cl=mono" -t 2 -c:a pcm_s16le "$name" ;;
    u8.wav) ff -filter_complex "$(tones 44100 2 1)" -c:a pcm_u8 "$name" ;;
    s24.wav) ff -filter_complex "$(tones 44100 2 1)" -c:a pcm_s24le "$name" ;;
    s32.wav) ff -filter_complex "$(tones 44100 2 1)" -c:a pcm_s32le "$name" ;;
    f32.wav) ff -filter_complex "$(tones 44100 2 1)" -c:a pcm_f32le "$name" ;;
    f64.wav) ff -filter_complex "$(tones 44100 2 1)" -c:a pcm_f64le "$name" ;;
    sox12k.wav) sox -n -r 12000 -c 1 -b 16 "$name" synth 1 sine 300 ;;
    surround51.wav) ff -filter_complex "$(tones 48000 6 1)" -c:a pcm_s16le "$name" ;;
    tone.aiff) ff -filter_complex "$(tones 44100 2 1)" -c:a pcm_s16be "$name" ;;
    tone.mp3) ff -filter_complex "$(tones 44100 2 2)" -c:a libmp3lame -b:a 128k "$name" ;;
    truncated.mp3) ff -filter_complex "$(tones 44100 2 2)" -c:a libmp3lame -b:a 128k full.mp3
                   head -c 16000 full.mp3 > "$name"; rm full.mp3 ;;
    long.mp3) ff -filter_complex "$(mixed 44100)" -c:a libmp3lame -b:a 128k "$name" ;;
    long_vbr.mp3) ff -filter_complex "$(mixed 44100)" -c:a libmp3lame -q:a 6 "$name" ;;
    long_lsf.mp3) ff -filter_complex "$(mixed 24000)" -c:a libmp3lame -b:a 8k "$name" ;;
    long_noxing.mp3) ff -filter_complex "$(mixed 48000)" -c:a libmp3lame -b:a 32k -write_xing 0 "$name" ;;
    long.mp2) ff -filter_complex "$(mixed 48000)" -c:a mp2 -b:a 192k "$name" ;;
    long.m4a) ff -filter_complex "$(mixed 44100)" -c:a aac -b:a 96k "$name" ;;
    long.aac) ff -filter_complex "$(mixed 44100)" -c:a aac -b:a 96k -f adts "$name" ;;
    tone.flac) ff -filter_complex "$(tones 48000 2 1)" -c:a flac "$name" ;;
    tone.m4a) ff -filter_complex "$(tones 44100 2 1)" -c:a aac "$name" ;;
    tone.aac) ff -filter_complex "$(tones 44100 2 1)" -c:a aac -f adts "$name" ;;
    alac.m4a) ff -filter_complex "$(tones 44100 2 1)" -c:a alac "$name" ;;
    vorbis.ogg) ff -filter_complex "$(tones 44100 2 2)" -c:a libvorbis "$name" ;;
    opus.ogg) ff -filter_complex "$(tones 48000 2 2)" -c:a libopus "$name" ;;
    opusenc.ogg) ff -filter_complex "$(tones 44100 2 2)" -c:a pcm_s16le src.wav
                 opusenc --quiet src.wav "$name"; rm src.wav ;;
    video_only.mp4) ff -f lavfi -i "testsrc=d=1:s=64x64:r=25" -c:v mpeg4 "$name" ;;
    two_tracks.mov) ff -filter_complex "$(tones 48000 2 2)[s];sine=f=1000:r=48000:d=2[m]" -map "[s]" -map "[m]" -c:a pcm_s16le "$name" ;;
    two_rates.mov) ff -filter_complex "$(tones 48000 2 2)[s];sine=f=1000:r=44100:d=2[m]" -map "[s]" -map "[m]" -c:a pcm_s16le "$name" ;;
    ramp.mov) ff -f lavfi -i "$(ramp 48000 3)" -c:a pcm_s16le "$name" ;;
    pcm.mxf) ff -f lavfi -i "testsrc=d=3:s=64x64:r=25" -f lavfi -i "$(ramp 48000 3)" -map 0:v -map 1:a -c:v mpeg2video -c:a pcm_s16le "$name" ;;
    wav_named.mxf) ff -f lavfi -i "$(ramp 48000 3)" -c:a pcm_s16le -f wav "$name" ;;
    *) echo "unknown fixture $name" >&2; exit 2 ;;
  esac
done
