// The error codes of the API, each named once. A code is part of what browsers and scripts rely
// on: never change the text of one.
#pragma once

#include <string_view>

namespace tavi::server::code {

// The text of each constant is what clients compare against. Renaming a constant is local, but
// changing its string breaks clients.
inline constexpr std::string_view kAdminTerakhir = "admin_terakhir";
inline constexpr std::string_view kAkunSendiri = "akun_sendiri";
inline constexpr std::string_view kAkunSendiriReset = "akun_sendiri_reset";
inline constexpr std::string_view kAlamatTidakValid = "alamat_tidak_valid";
// AttemptNotFound in errors.h answers with kUjianTidakDitemukan, not with this code.
inline constexpr std::string_view kAttemptTidakDitemukan = "attempt_tidak_ditemukan";
inline constexpr std::string_view kBackupGagal = "backup_gagal";
inline constexpr std::string_view kBackupTidakAda = "backup_tidak_ada";
// The attempts area answers 403 with this when starting or viewing an exam reports
// exam::ErrNoRoom.
inline constexpr std::string_view kBelumAdaRuang = "belum_ada_ruang";
// 409 from the lock table when unlocking an exam whose grades are not locked.
inline constexpr std::string_view kBelumDikunci = "belum_dikunci";
inline constexpr std::string_view kBelumSinkron = "belum_sinkron";
inline constexpr std::string_view kBukanMilikmu = "bukan_milikmu";
inline constexpr std::string_view kBukanPembuat = "bukan_pembuat";
inline constexpr std::string_view kBukanRuangmu = "bukan_ruangmu";
inline constexpr std::string_view kBukanStaf = "bukan_staf";
inline constexpr std::string_view kBukanUjianmu = "bukan_ujianmu";
// 400 for a start request with no usable token or exam_id.
inline constexpr std::string_view kDataTidakLengkap = "data_tidak_lengkap";
// 400 for an exam-order body without an "ids" number list.
inline constexpr std::string_view kDataTidakValid = "data_tidak_valid";
inline constexpr std::string_view kEsaiTidakDitemukan = "esai_tidak_ditemukan";
inline constexpr std::string_view kFileTerlaluBesar = "file_terlalu_besar";
inline constexpr std::string_view kFormatTidakSesuai = "format_tidak_sesuai";
inline constexpr std::string_view kGambarTerlaluBesar = "gambar_terlalu_besar";
inline constexpr std::string_view kGambarTidakAda = "gambar_tidak_ada";
// 409 when a group name is already taken; 459 (404) and 460 (409, group still holds exams) come
// from the same group table.
inline constexpr std::string_view kGrupSudahAda = "grup_sudah_ada";
inline constexpr std::string_view kGrupTidakDitemukan = "grup_tidak_ditemukan";
inline constexpr std::string_view kGrupTidakKosong = "grup_tidak_kosong";
// 400 when the admin exam list's ?group= filter cannot be parsed.
inline constexpr std::string_view kGrupTidakValid = "grup_tidak_valid";
inline constexpr std::string_view kIntervalTidakValid = "interval_tidak_valid";
inline constexpr std::string_view kIsianTidakValid = "isian_tidak_valid";
inline constexpr std::string_view kJawabanBerubah = "jawaban_berubah";
// 400 for an answer batch that cannot be read, decoded or accepted.
inline constexpr std::string_view kJawabanTidakValid = "jawaban_tidak_valid";
inline constexpr std::string_view kKategoriTidakValid = "kategori_tidak_valid";
inline constexpr std::string_view kKelasKosong = "kelas_kosong";
inline constexpr std::string_view kLoginSalah = "login_salah";
// 409 when grades cannot be locked while students are still working; the message carries their
// count.
inline constexpr std::string_view kMasihMengerjakan = "masih_mengerjakan";
inline constexpr std::string_view kMenitTidakValid = "menit_tidak_valid";
inline constexpr std::string_view kMetodeSalah = "metode_salah";
inline constexpr std::string_view kNamaDipakai = "nama_dipakai";
inline constexpr std::string_view kNamaTidakValid = "nama_tidak_valid";
// Used by GradesLocked in errors.h, a 409 shared by several areas.
inline constexpr std::string_view kNilaiDikunci = "nilai_dikunci";
inline constexpr std::string_view kNilaiTidakValid = "nilai_tidak_valid";
inline constexpr std::string_view kNomorDipakai = "nomor_dipakai";
inline constexpr std::string_view kNomorKosong = "nomor_kosong";
inline constexpr std::string_view kPaketTerkunci = "paket_terkunci";
inline constexpr std::string_view kPaketTidakDitemukan = "paket_tidak_ditemukan";
inline constexpr std::string_view kPaketTidakValid = "paket_tidak_valid";
inline constexpr std::string_view kPasswordTidakDiketahui = "password_tidak_diketahui";
inline constexpr std::string_view kPerluLogin = "perlu_login";
inline constexpr std::string_view kResiTidakDitemukan = "resi_tidak_ditemukan";
inline constexpr std::string_view kRuangDipakai = "ruang_dipakai";
inline constexpr std::string_view kRuangTertutup = "ruang_tertutup";
inline constexpr std::string_view kRuangTidakDitemukan = "ruang_tidak_ditemukan";
inline constexpr std::string_view kSedangMengerjakan = "sedang_mengerjakan";
inline constexpr std::string_view kServerError = "server_error";
inline constexpr std::string_view kServerSibuk = "server_sibuk";
inline constexpr std::string_view kSesiAktif = "sesi_aktif";
// 409 when deleting a session students have already used.
inline constexpr std::string_view kSesiDipakai = "sesi_dipakai";
inline constexpr std::string_view kSesiDipindah = "sesi_dipindah";
// 400 for a session body that cannot be parsed.
inline constexpr std::string_view kSesiTidakValid = "sesi_tidak_valid";
inline constexpr std::string_view kSetupSelesai = "setup_selesai";
inline constexpr std::string_view kSiswaTidakDitemukan = "siswa_tidak_ditemukan";
inline constexpr std::string_view kSoalTidakDitemukan = "soal_tidak_ditemukan";
inline constexpr std::string_view kSoalTidakValid = "soal_tidak_valid";
inline constexpr std::string_view kStafTidakDitemukan = "staf_tidak_ditemukan";
// 409 when locking grades that are already locked.
inline constexpr std::string_view kSudahDikunci = "sudah_dikunci";
inline constexpr std::string_view kSudahSelesai = "sudah_selesai";
inline constexpr std::string_view kTanpaSiswa = "tanpa_siswa";
inline constexpr std::string_view kTerlaluBanyak = "terlalu_banyak";
inline constexpr std::string_view kTerlaluSering = "terlalu_sering";
inline constexpr std::string_view kTidakAdaJawabanLama = "tidak_ada_jawaban_lama";
inline constexpr std::string_view kTidakAdaJawabanTerlambat = "tidak_ada_jawaban_terlambat";
// 404 when no exam session is current for the student.
inline constexpr std::string_view kTidakAdaUjian = "tidak_ada_ujian";
inline constexpr std::string_view kTidakAdaRuang = "tidak_ada_ruang";
inline constexpr std::string_view kTidakBerwenang = "tidak_berwenang";
inline constexpr std::string_view kTidakDitemukan = "tidak_ditemukan";
inline constexpr std::string_view kTidakTerkunci = "tidak_terkunci";
// 403 when the start token does not match.
inline constexpr std::string_view kTokenSalah = "token_salah";
// 403 when the student's room is not open yet.
inline constexpr std::string_view kUjianBelumDibuka = "ujian_belum_dibuka";
inline constexpr std::string_view kUjianBerjalan = "ujian_berjalan";
// 403 when the paper is asked for after the attempt is over.
inline constexpr std::string_view kUjianSelesai = "ujian_selesai";
// 409 when changing an exam students have already taken; the message includes the detail of the
// error.
inline constexpr std::string_view kUjianSudahDimulai = "ujian_sudah_dimulai";
// 404 for exams that do not exist and, through AttemptNotFound, for attempts that are not found or
// not the student's own.
inline constexpr std::string_view kUjianTidakDitemukan = "ujian_tidak_ditemukan";
// 400 for most exam, session, group and make-up validation failures, and for schedule conflicts
// with a "conflict" member.
inline constexpr std::string_view kUjianTidakValid = "ujian_tidak_valid";
// 409 when a day's exams changed between loading and reordering.
inline constexpr std::string_view kUrutanBerubah = "urutan_berubah";
inline constexpr std::string_view kUsernameDipakai = "username_dipakai";

}  // namespace tavi::server::code
