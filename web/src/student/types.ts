export interface Student {
  participant_no: string;
  name: string;
  class_name: string;
}

export interface StudentSession {
  token: string;
  student: Student;
}

export type Mode = 'lan' | 'online' | 'hibrida';

export interface LoginResponse extends StudentSession {
  mode?: string;
}
